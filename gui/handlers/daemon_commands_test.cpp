#include "gui/handlers/daemon_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/account/api_token.h"
#include "core/settings/config.h"
#include "gui/client/test_listener.h"
#include "gui/handlers/test_host.h"
#include "testing/fake_daemon.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "gui/client/test_clients.h"

namespace tarnwick::gui::handlers {
namespace {

using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeDaemon;
using test::call;

struct Rig {
    tarnwick::testing::TempDir tmp;
    tarnwick::testing::ScopedEnv env;
    FakeDaemon daemon;
    CommandTable table;
    test::RecordingHost host;
    explicit Rig(std::optional<std::uint16_t> port = std::nullopt) {
        daemon.on_unmatched(DaemonReply{200, "{}"});
        env.set("HOME", tmp.path().string());
        for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) env.set(v, std::nullopt);
        std::filesystem::create_directories(tmp.path() / ".tarnwick");
        (void)api_token::load_or_create();  // the daemon's token, as the daemon writes it
        set_port(port.value_or(daemon.port()));
        register_daemon_commands(table, {{}, {}, {}, client::test::daemon_clients()});
    }
    void set_port(std::uint16_t p) {
        (void)config::update([p](config::Config& c) { c.mcp_port = p; });
    }
    void write_config(const std::string& text) { std::ofstream(tmp.path() / ".tarnwick" / "config.toml") << text; }
    std::string config() const {
        std::ifstream in(tmp.path() / ".tarnwick" / "config.toml");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    Result<nlohmann::json> run(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
        return call(table, name, args, &host);
    }
};

TEST(DaemonCommands, ArgumentsAreCheckedBeforeAnyRequest) {
    Rig rig;
    struct Case {
        const char* command;
        nlohmann::json args;
        const char* key;
    } cases[] = {
        {"set_nudges_enabled", {{"enabled", "false"}}, "enabled"},
        {"set_nudges_enabled", nlohmann::json::object(), "enabled"},
        {"todos_set_done", {{"todoId", 7.5}, {"done", true}}, "todoId"},
        {"rules_update", nlohmann::json::object(), "body"},
        {"rules_update", {{"body", nullptr}}, "body"},
        {"rules_create", {{"body", {{"label", "Standup"}}}}, "body"},
        {"capture_window_set", {{"settings", {{"weekday", {{"mode", 1}, {"start", ""}, {"end", ""}}}}}}, "settings"},
        {"builtin_checkins_set", {{"settings", "morning"}}, "settings"},
        {"blacklist_set", {{"rules", {{{"kind", "app"}}}}}, "rules"},
        {"capture_pause", {{"durationS", -5}}, "durationS"},
        {"memory_timeline", {{"days", 2.5}}, "days"},
        {"set_profile_name", {{"name", "Ada"}, {"email", 3}}, "email"},
        {"blacklist_add_rules", {{"rules", "app"}}, "rules"},
    };
    for (const auto& c : cases) {
        auto r = rig.run(c.command, c.args);
        ASSERT_FALSE(r) << c.command;
        EXPECT_NE(r.error().message().find(std::string("`") + c.key + "`"), std::string::npos) << r.error().message();
        EXPECT_NE(r.error().message().find(c.command), std::string::npos);
    }
    EXPECT_TRUE(rig.daemon.requests().empty());
}

// The settings name a port where nothing of ours listens; the supervisor
// moved the daemon: the commands, the preference reads and the pause sync
// all call where it moved, and only while the move holds.
TEST(DaemonCommands, RequestsFollowTheDaemonWhereTheSupervisorMovedIt) {
    const std::uint16_t configured = client::test::free_port();
    Rig rig(configured);
    auto port = std::make_shared<client::DaemonPort>();
    CommandTable table;
    DaemonCommandDeps deps;
    deps.daemons = client::test::daemon_clients(port);
    register_daemon_commands(table, deps);
    auto run = [&](const std::string& name) { return call(table, name, nlohmann::json::object(), &rig.host); };

    port->move(configured, rig.daemon.port());
    ASSERT_TRUE(run("mcp_clients")) << "the moved daemon was not reached";
    ASSERT_TRUE(run("get_nudges_enabled"));
    CommandContext ctx{"capture_is_paused", "", &rig.host};
    EXPECT_TRUE(fetch_capture_pause_state(deps, ctx));
    std::vector<std::string> targets;
    for (const auto& r : rig.daemon.requests()) targets.push_back(r.target);
    EXPECT_NE(std::find(targets.begin(), targets.end(), "/mcp/clients/seen"), targets.end());
    EXPECT_NE(std::find(targets.begin(), targets.end(), "/preferences/nudges-enabled"), targets.end());
    EXPECT_NE(std::find(targets.begin(), targets.end(), "/capture/status"), targets.end());

    // Moved back to the configured port, where nothing answers.
    const auto before = rig.daemon.requests().size();
    port->clear();
    EXPECT_FALSE(run("mcp_clients"));
    EXPECT_EQ(rig.daemon.requests().size(), before);
}

TEST(DaemonCommands, BodiesQueriesAndClamps) {
    Rig rig;
    struct Case {
        const char* command;
        nlohmann::json args;
        const char* method;
        std::string target;
        nlohmann::json body;  // null: not checked
    } cases[] = {
        {"todos_set_done", {{"todoId", -3}, {"done", false}}, "POST", "/todos/set-done", {{"todo_id", -3}, {"done", false}}},
        {"todos_add", {{"text", "  buy milk "}}, "POST", "/todos/add", {{"text", "  buy milk "}}},
        {"rules_list", nlohmann::json::object(), "GET", "/rules?include_disabled=1", nullptr},
        {"loops_update", {{"loopId", "l1"}, {"status", "done"}}, "POST", "/loops/update",
         {{"loop_id", "l1"}, {"status", "done"}, {"revision", nullptr}}},
        {"capture_pause", nlohmann::json::object(), "POST", "/capture/pause", nlohmann::json::object()},
        {"capture_pause", {{"durationS", 1800}}, "POST", "/capture/pause", {{"duration_s", 1800}}},
        {"memory_timeline", nlohmann::json::object(), "GET", "/timeline?days=7", nullptr},
        {"memory_timeline", {{"days", 0}}, "GET", "/timeline?days=1", nullptr},
        {"memory_timeline", {{"days", 45}}, "GET", "/timeline?days=31", nullptr},
        {"memory_stats_places", nlohmann::json::object(), "GET", "/stats/places?limit=8&days=30", nullptr},
        {"memory_stats_places", {{"limit", 10000}, {"days", -5}, {"since", 9}}, "GET",
         "/stats/places?limit=500&days=-5&since=9", nullptr},
        {"memory_wiki_list", {{"limit", 900}, {"kind", "person"}}, "GET", "/wiki/list?limit=500&type=person", nullptr},
        {"memory_wiki_list", nlohmann::json::object(), "GET", "/wiki/list?limit=200", nullptr},
        {"memory_wiki_graph", {{"limit", 5000}}, "GET", "/wiki/graph?limit=4000", nullptr},
        {"memory_wiki_search", {{"q", "a b"}}, "GET", "/wiki/search?q=a%20b&limit=500", nullptr},
        {"memory_wiki_page", {{"slug", "x&y"}}, "GET", "/wiki/page?slug=x%26y", nullptr},
        {"memory_time_report", {{"from", ""}}, "GET", "/time/report?from=", nullptr},
        {"set_profile_name", {{"name", "Ada"}}, "POST", "/identity/set-name", {{"name", "Ada"}, {"email", ""}}},
        {"personalization_save", {{"kind", "wiki"}, {"body", {{"slug", "s"}}}}, "POST", "/personalization/wiki",
         {{"slug", "s"}}},
        {"loops_run", nlohmann::json::object(), "POST", "/loops/run", nlohmann::json::object()},
    };
    for (const auto& c : cases) {
        rig.daemon.clear_requests();
        auto r = rig.run(c.command, c.args);
        ASSERT_TRUE(r) << c.command << ": " << r.error().message();
        auto reqs = rig.daemon.requests();
        // The listener proof on /health comes before each request.
        std::erase_if(reqs, [](const tarnwick::testing::DaemonRequest& q) { return q.target == "/health"; });
        ASSERT_EQ(reqs.size(), 1u) << c.command;
        EXPECT_EQ(reqs[0].method, c.method) << c.command;
        EXPECT_EQ(reqs[0].target, c.target) << c.command;
        if (!c.body.is_null()) {
            EXPECT_EQ(nlohmann::json::parse(reqs[0].body), c.body) << c.command;
        }
    }
    auto unknown = rig.run("personalization_save", {{"kind", "Style"}, {"body", 1}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "Unknown editor");
}

// A document the page hands on whole is read as its route's record and the
// record is what goes: every declared field written, an absent optional
// one as null; under test a key the record does not name is refused before
// any request.
TEST(DaemonCommands, PageDocumentsGoAsTheirRoutesRecords) {
    Rig rig;
    using nlohmann::json;
    const json span = {{"mode", "window"}, {"start", "09:00"}, {"end", "17:30"}};
    const json rule = {{"label", "Standup"},      {"prompt", "What is next?"}, {"schedule_kind", "weekly"},
                       {"days_of_week", "1,3"}, {"hour", 9},                 {"minute", 30},
                       {"interval_minutes", 0}};
    json created = rule;
    created["rule_id"] = nullptr;
    created["fire_at"] = nullptr;
    json updated = rule;
    updated["rule_id"] = "r-1";
    updated["fire_at"] = 1700000000;
    struct Case {
        const char* command;
        json args;
        const char* target;
        json body;
    } cases[] = {
        {"capture_window_set", {{"settings", {{"weekday", span}, {"weekend", span}}}}, "/preferences/capture-window",
         {{"weekday", span}, {"weekend", span}}},
        {"builtin_checkins_set",
         {{"settings", {{"morning", {{"enabled", true}, {"time", "08:00"}}},
                        {"evening", {{"enabled", false}, {"time", "18:00"}, {"prompt", "Wrap up"}}}}}},
         "/preferences/builtin-checkins",
         {{"morning", {{"enabled", true}, {"time", "08:00"}, {"prompt", nullptr}}},
          {"evening", {{"enabled", false}, {"time", "18:00"}, {"prompt", "Wrap up"}}}}},
        {"rules_create", {{"body", rule}}, "/rules", created},
        {"rules_update", {{"body", updated}}, "/rules/update", updated},
        {"blacklist_set", {{"rules", {{{"kind", "app"}, {"pattern", "Slack"}}}}}, "/capture/blacklist",
         {{"rules", {{{"kind", "app"}, {"pattern", "Slack"}}}}}},
        {"blacklist_forget", {{"rules", json::array()}}, "/capture/blacklist/forget", {{"rules", json::array()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        rig.daemon.clear_requests();
        auto r = rig.run(c.command, c.args);
        ASSERT_TRUE(r) << r.error().message();
        auto reqs = rig.daemon.requests();
        std::erase_if(reqs, [](const tarnwick::testing::DaemonRequest& q) { return q.target == "/health"; });
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].target, c.target);
        EXPECT_EQ(json::parse(reqs[0].body), c.body);
    }

    tarnwick::testing::ScopedEnv e2e;
    e2e.set("TARNWICK_E2E", "1");
    rig.daemon.clear_requests();
    json misspelt = rule;
    misspelt["shedule_kind"] = "daily";
    auto refused = rig.run("rules_create", {{"body", misspelt}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("shedule_kind"), std::string::npos) << refused.error().message();
    EXPECT_NE(refused.error().message().find("rules_create"), std::string::npos) << refused.error().message();
    EXPECT_TRUE(rig.daemon.requests().empty());
}

TEST(DaemonCommands, PreferencesFallBackToTheLocalSwitch) {
    Rig rig(client::test::free_port());
    (void)config::update([](config::Config& c) { c.meeting_briefs_enabled = false; });
    EXPECT_EQ(*rig.run("get_meeting_briefs_enabled"), false);
    EXPECT_EQ(*rig.run("get_nudges_enabled"), true);
    // Clipboard capture is written to config.toml when the daemon is away.
    ASSERT_TRUE(rig.run("set_clipboard_capture_enabled", {{"enabled", false}}));
    EXPECT_NE(rig.config().find("clipboard_capture_enabled = false"), std::string::npos);
    // Meeting briefs have no fallback: the connection failure is the answer.
    auto r = rig.run("set_meeting_briefs_enabled", {{"enabled", true}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().ends_with("/preferences/meeting-briefs) [connect]"));

    rig.write_config("mcp_port = [broken\n");
    EXPECT_EQ(*rig.run("get_clipboard_capture_enabled"), true);
    EXPECT_FALSE(rig.run("get_nudges_enabled"));
}

TEST(DaemonCommands, PreferenceRepliesAreReadLeniently) {
    Rig rig;
    for (auto [body, want] : std::vector<std::pair<std::string, bool>>{
             {R"({"enabled":false})", false}, {R"({"enabled":"false"})", true}, {R"({"enabled":null})", true},
             {"{}", true}, {"[]", true}}) {
        rig.daemon.on("/preferences/nudges-enabled", DaemonReply{200, body});
        EXPECT_EQ(*rig.run("get_nudges_enabled"), want) << body;
    }
    rig.daemon.on("/work-patterns/status", DaemonReply{500, R"({"error":"boom"})"});
    auto r = rig.run("get_work_patterns_status");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), R"(daemon 500 Internal Server Error: {"error":"boom"})");
}

TEST(DaemonCommands, CapturePauseTellsTheWindowsOnlyAfterTheDaemonAgreed) {
    Rig rig;
    ASSERT_TRUE(rig.run("capture_pause", {{"durationS", 1800}}));
    ASSERT_TRUE(rig.run("capture_resume"));
    ASSERT_EQ(rig.host.pauses.size(), 2u);
    EXPECT_EQ(rig.host.pauses[0], std::make_pair(true, std::optional<long long>(1800)));
    EXPECT_EQ(rig.host.pauses[1], std::make_pair(false, std::optional<long long>()));
    rig.daemon.on("/capture/pause", DaemonReply{503, R"({"error":"no"})"});
    EXPECT_FALSE(rig.run("capture_pause"));
    EXPECT_EQ(rig.host.pauses.size(), 2u);

    const auto until = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() + 60;
    rig.daemon.on("/capture/status",
                  DaemonReply{200, R"({"paused":true,"paused_until":)" + std::to_string(until) + "}"});
    EXPECT_EQ(*rig.run("capture_is_paused"), true);
    ASSERT_EQ(rig.host.pauses.size(), 3u);
    EXPECT_TRUE(rig.host.pauses[2].first);
    EXPECT_GE(*rig.host.pauses[2].second, 58);
    rig.daemon.on("/capture/status", DaemonReply{200, R"({"paused":"yes"})"});
    EXPECT_EQ(*rig.run("capture_is_paused"), false);
}

TEST(DaemonCommands, BlacklistRulesMergeWithoutDuplicates) {
    const nlohmann::json current = nlohmann::json::parse(R"([{"kind":"domain","pattern":"Bank.com"}, 7])");
    auto merged = merge_blacklist_rules(current, {{"domain", "bank.COM"},
                                                 {"Domain", "bank.com"},
                                                 {"app", "Slack"},
                                                 {"app", "Slack"},
                                                 {"app", "ÉDIT"},
                                                 {"app", "édit"}});
    EXPECT_EQ(merged, nlohmann::json::parse(R"([{"kind":"domain","pattern":"Bank.com"}, 7,
        {"kind":"Domain","pattern":"bank.com"}, {"kind":"app","pattern":"Slack"},
        {"kind":"app","pattern":"ÉDIT"}, {"kind":"app","pattern":"édit"}])"));

    Rig rig;
    rig.daemon.on("/capture/blacklist", [](const tarnwick::testing::DaemonRequest& r) {
        if (r.method == "GET")
            return DaemonReply{200, R"({"rules":[{"kind":"app","pattern":"Mail"}],"managed":[{"kind":"app","pattern":"X"}],"builtin":[]})"};
        return DaemonReply{200, r.body};
    });
    EXPECT_EQ(*rig.run("blacklist_add_rules", {{"rules", nlohmann::json::array()}}), nullptr);
    EXPECT_TRUE(rig.daemon.requests().empty());
    ASSERT_TRUE(rig.run("blacklist_add_rules", {{"rules", {{{"kind", "app"}, {"pattern", "Slack"}}, {"app", "mail"}}}}));
    auto posts = rig.daemon.requests_to("/capture/blacklist");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(posts[1].body),
              nlohmann::json::parse(R"({"rules":[{"kind":"app","pattern":"Mail"},{"kind":"app","pattern":"Slack"}]})"));
}

TEST(DaemonCommands, IdentitySaveWritesTheFileExactly) {
    Rig rig;
    (void)config::update([&](config::Config& c) { c.identity_path = rig.tmp.path() / "deep" / "me.txt"; });
    ASSERT_TRUE(rig.run("memory_identity_save", {{"text", "  Ada\nLovelace \n"}}));
    std::ifstream in(rig.tmp.path() / "deep" / "me.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "  Ada\nLovelace \n");
}

TEST(DaemonCommands, McpStatusRepliesAreReshaped) {
    Rig rig;
    rig.daemon.on("/mcp/activity", DaemonReply{200, R"({"kind":"b","client":"a","last_ms":-5,"extra":1})"});
    EXPECT_EQ(rig.run("mcp_last_activity")->dump(), R"({"client":"a","kind":"b","last_ms":null})");
    rig.daemon.on("/mcp/clients", DaemonReply{200, R"({"enabled":"no","clients":[{"id":"a","display":"A"},
        {"id":7,"display":"B"},{"id":"c","display":"C","registered":false,"x":1}]})"});
    EXPECT_EQ(*rig.run("mcp_clients_detected"), nlohmann::json::parse(R"({"enabled":true,"clients":[
        {"id":"a","display":"A","registered":true},{"id":"c","display":"C","registered":false}]})"));
}

TEST(DaemonCommands, FocusedSnapshotMergesFieldAndWindow) {
    Rig rig;
    rig.daemon.on("/inline/focus-rich", DaemonReply{200, R"({"app":"","role":"edit","value":"a😀b","is_editor":true})"});
    rig.daemon.on("/capture/foreground-info",
                  DaemonReply{200, R"({"app":"Mail","window_title":"Inbox","url":"u","content":"c"})"});
    rig.daemon.on("/capture/frontmost-title", DaemonReply{200, R"({"window_title":""})"});
    auto s = rig.run("tutorial_focused_snapshot");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)["app"], "Mail");
    EXPECT_EQ((*s)["window_title"], "Inbox");
    EXPECT_EQ((*s)["value_chars"], 3);
    EXPECT_EQ((*s)["is_editor"], true);
    EXPECT_EQ((*s)["context"], "c");
    EXPECT_TRUE(rig.daemon.requests_to("/inline/focus").empty());

    // The rich read fails: the light read gives the role, nothing else.
    rig.daemon.on("/inline/focus-rich", DaemonReply{503, R"({"error":"x"})"});
    rig.daemon.on("/inline/focus", DaemonReply{200, R"({"app":"Code","role":"text","value":"secret"})"});
    rig.daemon.on("/capture/frontmost-title", DaemonReply{200, R"({"window_title":"Front"})"});
    s = rig.run("tutorial_focused_snapshot");
    EXPECT_EQ((*s)["role"], "text");
    EXPECT_EQ((*s)["app"], "Code");
    EXPECT_EQ((*s)["value"], "");
    EXPECT_EQ((*s)["value_chars"], 0);
    EXPECT_EQ((*s)["window_title"], "Front");
}

TEST(DaemonCommands, RewriteFeedbackShareRecordsItsStatus) {
    Rig rig;
    std::vector<nlohmann::json> events;
    CommandTable table;
    register_daemon_commands(table, {{}, {}, [&](const std::string& n, const nlohmann::json& p) {
                                         events.push_back({{"name", n}, {"props", p}});
                                     }, client::test::daemon_clients()});
    rig.daemon.on("/rewrite-feedback/share", DaemonReply{200, R"({"status":"queued"})"});
    rig.daemon.on("/rewrite-feedback/status", DaemonReply{200, R"({"enabled":true})"});
    EXPECT_EQ((*test::call(table, "rewrite_feedback_share", nlohmann::json::object()))["status"], "queued");
    EXPECT_TRUE(test::call(table, "rewrite_feedback_status", nlohmann::json::object()));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["name"], "rewrite_feedback_shared");
    EXPECT_EQ(events[0]["props"]["status"], "queued");
    EXPECT_EQ(rig.daemon.requests_to("/rewrite-feedback/share")[0].method, "POST");
}

TEST(DaemonCommands, RewriteFeedbackShareAnswersTheReplyAsItCameAndItsEventCarriesOnlyItsStatus) {
    Rig rig;
    std::vector<nlohmann::json> events;
    CommandTable table;
    register_daemon_commands(table, {{}, {}, [&](const std::string& n, const nlohmann::json& p) {
                                         events.push_back({{"name", n}, {"props", p}});
                                     }, client::test::daemon_clients()});
    // {the daemon's reply, the event's status}
    const std::pair<const char*, nlohmann::json> cases[] = {
        {R"({"status":"sent","id":"r-1"})", "sent"},
        {R"({"status":{"queued":2}})", {{"queued", 2}}},
        {R"({"status":null})", nullptr},
        {R"({"queued":true})", nullptr},
        {R"(["sent"])", nullptr},
        {R"("sent")", nullptr},
    };
    for (const auto& [reply, status] : cases) {
        events.clear();
        rig.daemon.on("/rewrite-feedback/share", DaemonReply{200, reply});
        auto r = test::call(table, "rewrite_feedback_share", nlohmann::json::object());
        ASSERT_TRUE(r) << reply << ": " << r.error().message();
        EXPECT_EQ(*r, nlohmann::json::parse(reply)) << reply;
        ASSERT_EQ(events.size(), 1u) << reply;
        EXPECT_EQ(events[0], nlohmann::json({{"name", "rewrite_feedback_shared"}, {"props", {{"status", status}}}}))
            << reply;
    }

    // A daemon that cannot be reached: its client's text, and no event.
    events.clear();
    rig.set_port(client::test::free_port());
    auto down = test::call(table, "rewrite_feedback_share", nlohmann::json::object());
    ASSERT_FALSE(down);
    EXPECT_FALSE(down.error().message().empty());
    EXPECT_TRUE(events.empty());

    // Settings that cannot be read end the share before any request, with
    // the reader's text.
    rig.set_port(rig.daemon.port());
    const auto asked = rig.daemon.requests_to("/rewrite-feedback/share").size();
    rig.write_config("mcp_port = [\n");
    auto unread = test::call(table, "rewrite_feedback_share", nlohmann::json::object());
    ASSERT_FALSE(unread);
    const auto load = config::load_config();
    ASSERT_FALSE(load);
    EXPECT_EQ(unread.error().message(), load.error().message());
    EXPECT_EQ(rig.daemon.requests_to("/rewrite-feedback/share").size(), asked);
    EXPECT_TRUE(events.empty());
}

TEST(DaemonCommands, RewriteFeedbackWithoutASessionSaysWhyAndAsksNothing) {
    Rig rig;
    CommandTable table;
    DaemonCommandDeps deps;
    deps.daemons = client::test::daemon_clients();
    deps.sharing_unavailable = [](const config::Config&) -> std::optional<std::string> { return "No account."; };
    register_daemon_commands(table, deps);
    EXPECT_EQ(*test::call(table, "rewrite_feedback_status", nlohmann::json::object()),
              (nlohmann::json{{"enabled", false}, {"available", false}, {"reason", "No account."}}));
    for (const auto& [command, args] : {std::pair{"rewrite_feedback_share", nlohmann::json::object()},
                                        std::pair{"rewrite_feedback_set", nlohmann::json{{"enabled", true}}}}) {
        auto r = test::call(table, command, args);
        ASSERT_FALSE(r) << command;
        EXPECT_EQ(r.error().message(), "No account.");
    }
    EXPECT_TRUE(rig.daemon.requests_to("/rewrite-feedback/status").empty());
    EXPECT_TRUE(rig.daemon.requests_to("/rewrite-feedback/share").empty());
    // The product's check: no session here, and no account service to sign in to.
    auto cfg = config::Config::defaults();
    EXPECT_EQ(sharing_unavailable(cfg),
              "Sharing rewrites needs a Tarnwick account, and no account service is set up on this computer.");
    cfg.account_service_base_url = "https://accounts.example";
    EXPECT_EQ(sharing_unavailable(cfg), "Sign in to share rewrite feedback.");
}

TEST(DaemonCommands, RewriteFeedbackSetForwardsTheConsentAndRecordsIt) {
    Rig rig;
    std::vector<nlohmann::json> events;
    CommandTable table;
    register_daemon_commands(table, {{}, {}, [&](const std::string& n, const nlohmann::json& p) {
                                         events.push_back({{"name", n}, {"props", p}});
                                     }, client::test::daemon_clients()});
    rig.daemon.on("/rewrite-feedback/configure", DaemonReply{200, R"({"enabled":true})"});
    EXPECT_EQ(*test::call(table, "rewrite_feedback_set", {{"enabled", true}}), nlohmann::json({{"enabled", true}}));
    auto posted = rig.daemon.requests_to("/rewrite-feedback/configure");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].method, "POST");
    EXPECT_EQ(nlohmann::json::parse(posted[0].body), nlohmann::json({{"enabled", true}}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], nlohmann::json({{"name", "rewrite_feedback_consent_changed"}, {"props", {{"enabled", true}}}}));

    // A value that is not a boolean is refused before anything is posted.
    auto bad = test::call(table, "rewrite_feedback_set", {{"enabled", "yes"}});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("`enabled` for command `rewrite_feedback_set`"), std::string::npos)
        << bad.error().message();
    EXPECT_EQ(rig.daemon.requests_to("/rewrite-feedback/configure").size(), 1u);

    // A daemon that refuses: its text, and no event.
    rig.daemon.on("/rewrite-feedback/configure", DaemonReply{503, R"({"error":"the outbox is closed"})"});
    auto refused = test::call(table, "rewrite_feedback_set", {{"enabled", false}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("the outbox is closed"), std::string::npos) << refused.error().message();
    EXPECT_EQ(events.size(), 1u);
}

TEST(DaemonCommands, AccessibilityStatusNeverFails) {
    Rig down(client::test::free_port());
    EXPECT_EQ(down.run("accessibility_status")->dump(),
              R"({"daemon_reachable":false,"daemon_starting":false,"trusted":true,"working":false})");
    Rig starting;
    starting.daemon.on("/ax-trusted", DaemonReply{503, R"({"error":"starting","kind":"daemon_starting"})"});
    EXPECT_EQ((*starting.run("accessibility_status"))["daemon_starting"], true);
    starting.daemon.on("/ax-trusted", DaemonReply{200, R"({"trusted":false})"});
    auto s = *starting.run("accessibility_status");
    EXPECT_EQ(s["trusted"], false);
    EXPECT_EQ(s["working"], true);
    EXPECT_EQ(s["daemon_reachable"], true);
}

TEST(DaemonCommands, FocusedSnapshotWithTheDaemonDownIsEmpty) {
    Rig rig(client::test::free_port());
    auto s = rig.run("tutorial_focused_snapshot");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)["app"], "");
    EXPECT_EQ((*s)["value_chars"], 0);
    EXPECT_EQ((*s)["is_editor"], false);
}

}  // namespace
}  // namespace tarnwick::gui::handlers

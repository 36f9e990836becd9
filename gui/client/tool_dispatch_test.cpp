#include "gui/client/tool_dispatch.h"

#include <gtest/gtest.h>

#include "core/api/test_records.h"
#include "core/assistant/tools_catalogue.h"
#include "testing/fake_daemon.h"

namespace tarnwick::gui::client {
namespace {

using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeDaemon;

struct Rig {
    FakeDaemon daemon{"t"};
    McpClient client = *build_client_with_token(daemon.port(), "t");
    Rig() { daemon.on_unmatched(DaemonReply{200, "{}"}); }
    std::string target(std::string_view tool, std::string_view args, bool chat = false) {
        daemon.clear_requests();
        auto r = dispatch_tool(client, tool, args, chat, {}, UserConsent::given);
        EXPECT_TRUE(r) << tool << ": " << r.error().message;
        auto reqs = daemon.requests();
        // A tool given unreadable arguments passes them on for the daemon to
        // refuse, so only the keys are checked here.
        api::test::expect_sent_keys_are_record_fields(reqs);
        return reqs.empty() ? std::string() : reqs.back().target;
    }
    nlohmann::json body(std::string_view tool, std::string_view args) {
        daemon.clear_requests();
        auto r = dispatch_tool(client, tool, args, false, {}, UserConsent::given);
        EXPECT_TRUE(r) << tool << ": " << r.error().message;
        auto reqs = daemon.requests();
        // A tool given unreadable arguments passes them on for the daemon to
        // refuse, so only the keys are checked here.
        api::test::expect_sent_keys_are_record_fields(reqs);
        return reqs.empty() ? nlohmann::json() : nlohmann::json::parse(reqs.back().body);
    }
};

TEST(ToolDispatch, EveryCatalogueToolButTheChatsOwnIsDispatched) {
    std::set<std::string_view> served(dispatched_tools().begin(), dispatched_tools().end());
    EXPECT_EQ(served.size(), 38u);
    for (const auto& d : tools::build_tool_catalogue()) {
        const bool local = d.name == "save_contact_info" || d.name == "submit_referrals";
        EXPECT_EQ(served.contains(d.name), !local) << d.name;
    }
}

TEST(ToolDispatch, UnknownNamesMakeNoRequest) {
    Rig rig;
    for (const char* name : {"Search_memory", "search_memory ", "save_contact_info"}) {
        auto r = dispatch_tool(rig.client, name, "{}", false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, std::string("unknown tool: ") + name);
    }
    EXPECT_TRUE(rig.daemon.requests().empty());
}

TEST(ToolDispatch, ArgumentsReadWithDefaultsAndBounds) {
    Rig rig;
    struct Case {
        const char* tool;
        const char* args;
        const char* target;
    } cases[] = {
        {"search_memory", "{", "/search?q=&limit=20"},
        {"search_memory", R"({"query":"a b","limit":0})", "/search?q=a%20b&limit=0"},
        {"search_memory", R"({"limit":500})", "/search?q=&limit=30"},
        {"search_memory", R"({"limit":-1})", "/search?q=&limit=20"},
        {"search_memory", R"({"limit":5.5})", "/search?q=&limit=20"},
        {"search_memory", R"({"limit":"5"})", "/search?q=&limit=20"},
        {"get_nudge_history", R"({"limit":0})", "/nudges/history?q=&since=0&limit=1"},
        {"get_nudge_history", R"({"limit":99})", "/nudges/history?q=&since=0&limit=10"},
        {"get_nudge_history", "{}", "/nudges/history?q=&since=0&limit=3"},
        {"get_recent_activity", R"({"minutes":100000})",
         "/recent-activity?minutes=100000&limit=12&enrich=0&include_chat=0"},
        {"get_snapshots", R"({"ids":["a",7,"b"]})", "/snapshots?ids=a%2Cb"},
        {"get_snapshots", R"({"ids":null,"snapshot_ids":["x"]})", "/snapshots?ids="},
        {"get_snapshots", R"({"snapshot_ids":["c","d"]})", "/snapshots?ids=c%2Cd"},
        {"read_session", R"({"app":"Mail","from":" 42 ","to":"soon"})",
         "/session?app=Mail&from=42&to=9223372036854775807&limit=10"},
        {"get_promises", "{}", "/promises?q=&include_closed=false"},
        {"get_memory_facts", R"({"known_at":"123"})", "/work/facts?q="},
        {"get_chronicle", "{}", "/chronicle?level=day&period="},
        {"list_style_rules", R"({"surface":"   "})", "/style/rules"},
        {"list_examples", R"({"surface":" slack "})", "/inline/examples?surface=slack"},
        {"list_wiki", R"({"type":"person","limit":900})", "/wiki/list?limit=200&type=person"},
        {"get_time_report", R"({"to":"2026-01-02"})", "/time/report?to=2026-01-02"},
        {"list_reminders", "{}", "/rules?include_disabled=0"},
    };
    for (const auto& c : cases) EXPECT_EQ(rig.target(c.tool, c.args), c.target) << c.tool << " " << c.args;
    EXPECT_EQ(rig.target("get_working_memory", "{}", true), "/working-memory?limit=40&include_chat=1");
}

TEST(ToolDispatch, ActionBodies) {
    Rig rig;
    EXPECT_EQ(rig.body("update_work", "{"), nlohmann::json::object());
    EXPECT_EQ(rig.body("create_reminder", "{}"), nlohmann::json::parse(R"({"label":"","prompt":"","schedule_kind":"once",
        "hour":9,"minute":0,"fire_at":null,"interval_minutes":0,"days_of_week":""})"));
    EXPECT_EQ(rig.body("delete_reminder", R"({"rule_id":7})")["rule_id"], "");
    EXPECT_EQ(rig.body("delete_time_rule", R"({"rule_id":"12"})")["rule_id"], 0);
    EXPECT_EQ(rig.body("forget_examples", R"({"example_id":"12"})")["example_id"], 12);
    EXPECT_EQ(rig.body("forget_examples", "{}")["example_id"], nullptr);
    auto style = rig.body("remember_style_rule", R"({"arg":3,"bullet":"b"})");
    EXPECT_EQ(style["arg"], "3");
    EXPECT_EQ(style["check"], nullptr);
    EXPECT_EQ(style["origin_id"], "");
    EXPECT_EQ(rig.body("set_blacklist", R"({"rules":{"apps":["Slack",3],"titles":["Bank"]}})"),
              nlohmann::json::parse(R"({"rules":[{"kind":"app","pattern":"Slack"},{"kind":"title_contains","pattern":"Bank"}]})"));
    EXPECT_EQ(rig.body("pause_capture", "{}"), nlohmann::json::object());
    EXPECT_EQ(rig.body("remember_examples", R"({"examples":[{"text":5,"message":"m"},"a",{"example":"b"}]})")["examples"],
              nlohmann::json::array({"a", "b"}));
    rig.daemon.clear_requests();
    auto bad = dispatch_tool(rig.client, "set_blacklist", R"({"rules":"x"})", false, {}, UserConsent::given);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "set_blacklist needs `rules`: the full list of {kind, pattern} objects");
    EXPECT_TRUE(rig.daemon.requests().empty());
}

// A key given twice leaves unclear which value the model meant: the call is
// refused with the key named and reaches no route; text that is no JSON is
// still read as no arguments.
TEST(ToolDispatch, ArgumentsThatGiveAKeyTwiceAreRefused) {
    Rig rig;
    struct Case {
        const char* tool;
        const char* args;
        std::optional<std::string> refused;  // the key named, or the call runs
        std::string target = {};              // and sends this
    };
    const std::vector<Case> cases{
        {"search_memory", R"({"query":"a","query":"b"})", "query"},
        {"search_memory", R"({"query":"a","limit":3,"limit":3})", "limit"},
        {"set_blacklist", R"({"rules":{"apps":["A"],"apps":["B"]}})", "apps"},
        {"remember_examples", R"({"examples":[{"text":"a","text":"b"}]})", "text"},
        {"search_memory", R"({"query":"a","limit":3})", std::nullopt, "/search?q=a&limit=3"},
        {"search_memory", R"({"query":"a","query":)", std::nullopt, "/search?q=&limit=20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        rig.daemon.clear_requests();
        auto r = dispatch_tool(rig.client, c.tool, c.args, false, {}, UserConsent::given);
        if (c.refused) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "invalid arguments for `" + std::string(c.tool) + "`: duplicate field `" +
                                             *c.refused + "`; it did not run. Give each argument once.");
            EXPECT_TRUE(rig.daemon.requests().empty());
        } else {
            ASSERT_TRUE(r) << r.error().message;
            const auto reqs = rig.daemon.requests();
            ASSERT_FALSE(reqs.empty());
            EXPECT_EQ(reqs.back().target, c.target);
        }
    }
}

// A write runs only with the user's yes, on whatever path the call came:
// without it nothing reaches the daemon; the reads need none.
TEST(ToolDispatch, WritesRunOnlyWithTheUsersYes) {
    Rig rig;
    std::size_t writes = 0;
    for (auto name : dispatched_tools()) {
        if (!is_write_tool(name)) continue;
        ++writes;
        rig.daemon.clear_requests();
        auto r = dispatch_tool(rig.client, name, R"({"rules":[{"kind":"app","pattern":"x"}]})", true);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message, "`" + std::string(name) +
                                         "` changes the user's settings or data and runs only after the user's yes; "
                                         "it did not run.");
        EXPECT_TRUE(rig.daemon.requests().empty()) << name;
    }
    EXPECT_EQ(writes, 14u);
    EXPECT_NE(rig.target("get_blacklist", "{}"), "");
}

TEST(ToolDispatch, ReshapedReplies) {
    Rig rig;
    rig.daemon.on("/stats/places", DaemonReply{500, R"({"error":"x"})"});
    rig.daemon.on("/stats/overview", DaemonReply{200, R"({"o":1})"});
    auto stats = dispatch_tool(rig.client, "get_stats", "{}", false);
    ASSERT_TRUE(stats);
    EXPECT_TRUE(stats->starts_with(R"({"days_window":7,"entities":)")) << *stats;
    EXPECT_NE(stats->find(R"("places":null)"), std::string::npos);
    EXPECT_NE(stats->find(R"("overview":{"o":1})"), std::string::npos);

    rig.daemon.on("/capture/blacklist", DaemonReply{200, R"({"rules":[{"kind":"app","pattern":"A"}],"builtin":[1]})"});
    EXPECT_EQ(*dispatch_tool(rig.client, "get_blacklist", "{}", false),
              R"({"managed":[],"rules":[{"kind":"app","pattern":"A"}]})");

    std::string long_text(1501, 'x');
    rig.daemon.on("/recent-activity",
                  DaemonReply{200, nlohmann::json::array({{{"content_excerpt", long_text}}, {{"content_excerpt", "ok"}}}).dump()});
    auto act = nlohmann::json::parse(*dispatch_tool(rig.client, "get_recent_activity", "{}", false));
    EXPECT_EQ(act[0]["content_excerpt_truncated"], true);
    EXPECT_TRUE(act[0]["content_excerpt"].get<std::string>().starts_with(std::string(1500, 'x') + "...\n[excerpt"));
    EXPECT_FALSE(act[1].contains("content_excerpt_truncated"));

    rig.daemon.clear_requests();
    auto info = nlohmann::json::parse(*dispatch_tool(rig.client, "get_tarnwick_info", "[1]", false));
    EXPECT_TRUE(rig.daemon.requests().empty());
    EXPECT_EQ(info["shortcuts"]["tarnwick_key"], "right_shift");
    EXPECT_EQ(info["shortcuts"]["second_tarnwick_key"], nullptr);
    EXPECT_EQ(info["shortcuts"]["fallback_chord"], "Super+Shift+G");
    EXPECT_NE(info["guide_markdown"].get<std::string>().find("# Tarnwick self-guide"), std::string::npos);

    rig.daemon.on("/search", DaemonReply{404, R"({"error":"Not found: /search"})"});
    auto err = dispatch_tool(rig.client, "search_memory", "{}", false);
    ASSERT_FALSE(err);
    ASSERT_TRUE(err.error().daemon);
    EXPECT_EQ(err.error().daemon->status, "404 Not Found");
}

TEST(ToolFormat, ArgumentReadersAndTexts) {
    using nlohmann::json;
    EXPECT_EQ(arg_lenient_integer(json(" 42 ")), 42);
    EXPECT_EQ(arg_lenient_integer(json("-0")), 0);
    EXPECT_FALSE(arg_lenient_integer(json(3.0)));
    EXPECT_FALSE(arg_lenient_integer(json("9223372036854775808")));
    EXPECT_EQ(arg_lenient_integer(json("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(arg_lenient_integer(json("-")));
    EXPECT_EQ(arg_text(json(2.5)), "2.5");
    for (const auto& [given, want] : std::vector<std::pair<std::optional<std::string>, std::optional<std::vector<std::string>>>>{
             {std::nullopt, std::nullopt}, {"", std::vector<std::string>{""}}, {"gmail.com", std::vector<std::string>{"gmail.com"}}})
        EXPECT_EQ(single_text_list(given), want) << given.value_or("(absent)");
    EXPECT_EQ(chord_text({"k", false, true, false, true}), "Ctrl+Shift+K");
    EXPECT_EQ(chord_text({"g"}), "G");
    EXPECT_EQ(chord_text({"", false, false, true, false}), "Alt");
    EXPECT_EQ(modifier_key(kDefaultModifierKey).label, "right Shift");

    EXPECT_EQ(activity_row_text(json("x"), 1, 100), "1. Unknown app\n\n");
    for (auto [d, want] : std::vector<std::pair<double, std::string>>{
             {59.4, "[59s]"}, {59.6, "[60s]"}, {60, "[1m]"}, {89, "[1m]"}, {90, "[2m]"}, {-3, "[0s]"}})
        EXPECT_NE(activity_row_text(json{{"app", "Slack"}, {"duration_s", d}}, 3, 0).find(want), std::string::npos) << d;
    const auto row = json{{"app", "Mail"},
                          {"last_seen_at", nullptr},
                          {"captured_at", "2026-01-02 10:00"},
                          {"focused_role", "edit"},
                          {"content_excerpt", "Hello wor\nHello world\n-\nabcdef"},
                          {"snapshot_id", "s1"}};
    EXPECT_EQ(activity_row_text(row, 2, 5),
              "2. Mail 2026-01-02 10:00\nFocus: edit\nExcerpt:\n\"Hello…\"\n[Excerpt truncated. For this page's "
              "full text, call get_snapshots with ids [\"s1\"].]\n\n");
    EXPECT_EQ(activity_row_text(row, 2, 100),
              "2. Mail 2026-01-02 10:00\nFocus: edit\nExcerpt:\n\"Hello world\n-\nabcdef\"\n\n");
}

}  // namespace
}  // namespace tarnwick::gui::client

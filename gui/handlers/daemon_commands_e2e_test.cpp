// Every daemon command against the real daemon, started by the supervisor
// in a temporary home: each reaches its route and hands back the daemon's
// JSON, or, for a route this daemon does not serve yet, its "Not found".
#include <gtest/gtest.h>

#include <fstream>

#include "gui/client/health.h"
#include "gui/handlers/daemon_commands.h"
#include "gui/handlers/data_reset.h"
#include "gui/handlers/test_host.h"
#include "gui/sidecar/health.h"
#include "gui/sidecar/supervisor.h"
#include "gui/sidecar/test_home.h"
#include "testing/daemon_process.h"
#include "gui/client/test_clients.h"
#include "gui/settings/source.h"

namespace tarnwick::gui::handlers {
namespace {

using nlohmann::json;
using tarnwick::testing::eventually;
namespace fs = std::filesystem;

bool ready(std::uint16_t port) {
    auto c = client::client_for_port(port);
    return c && client::fetch_health(*c).kind == client::DaemonHealth::Kind::Ready;
}

struct Row {
    const char* command;
    json args;
    const char* route;  // the route the command must reach
    bool served;        // the daemon answers this route today
};

TEST(DaemonCommandsE2E, EveryCommandReachesItsRoute) {
    sidecar::test::TestHome home;
    auto sup = sidecar::Supervisor::start(home.options());
    ASSERT_TRUE(eventually([&] { return ready(home.port); }));
    CommandTable table;
    register_daemon_commands(table, {sup, {}, {}, client::test::daemon_clients(home.ports)});
    test::RecordingHost host;

    // A rule as the dashboard makes one (its fields are read by the program
    // before it goes).
    const json kRule = {{"label", "Standup"}, {"prompt", "What is next?"}, {"schedule_kind", "daily"},
                        {"days_of_week", ""},   {"hour", 9},                 {"minute", 0},
                        {"interval_minutes", 0}};
    json kRuleUpdate = kRule;
    kRuleUpdate["rule_id"] = "r1";
    const std::vector<Row> rows = {
        {"capture_status", json::object(), "/capture/status", true},
        {"capture_pause", {{"durationS", 600}}, "/capture/pause", true},
        {"capture_is_paused", json::object(), "/capture/status", true},
        {"capture_resume", json::object(), "/capture/resume", true},
        {"capture_window_get", json::object(), "/preferences/capture-window", true},
        {"capture_window_set",
         {{"settings", {{"weekday", {{"mode", "always"}, {"start", "09:00"}, {"end", "17:00"}}},
                        {"weekend", {{"mode", "always"}, {"start", "09:00"}, {"end", "17:00"}}}}}},
         "/preferences/capture-window", true},
        {"accessibility_status", json::object(), "/ax-trusted", true},
        {"regrant_accessibility", json::object(), "/request-accessibility-permission", true},
        {"open_accessibility_settings", json::object(), "/request-accessibility-permission", true},
        {"blacklist_get", json::object(), "/capture/blacklist", true},
        {"blacklist_installed_apps", json::object(), "/capture/installed-apps", true},
        {"blacklist_set", {{"rules", {{{"kind", "domain"}, {"pattern", "mybank.com"}}}}}, "/capture/blacklist", true},
        {"blacklist_add_rules", {{"rules", {{{"kind", "app"}, {"pattern", "Slack"}}}}}, "/capture/blacklist", true},
        {"blacklist_forget", {{"rules", {{{"kind", "app"}, {"pattern", "Slack"}}}}}, "/capture/blacklist/forget", true},
        {"get_clipboard_capture_enabled", json::object(), "/preferences/clipboard-capture", true},
        {"get_meeting_briefs_enabled", json::object(), "/preferences/meeting-briefs", true},
        {"get_nudges_enabled", json::object(), "/preferences/nudges-enabled", true},
        {"set_nudges_enabled", {{"enabled", true}}, "/preferences/nudges-enabled", true},
        {"set_meeting_briefs_enabled", {{"enabled", true}}, "/preferences/meeting-briefs", true},
        {"set_clipboard_capture_enabled", {{"enabled", true}}, "/preferences/clipboard-capture", true},
        {"get_work_patterns_status", json::object(), "/work-patterns/status", true},
        {"mcp_clients", json::object(), "/mcp/clients/seen", true},
        {"mcp_last_activity", json::object(), "/mcp/activity", true},
        {"mcp_clients_detected", json::object(), "/mcp/clients", true},
        {"mcp_registration_set", {{"enabled", false}}, "/mcp/registration", true},
        {"builtin_checkins_get", json::object(), "/preferences/builtin-checkins", true},
        {"builtin_checkins_set",
         {{"settings", {{"morning", {{"enabled", false}, {"time", "08:00"}}}, {"evening", {{"enabled", false}, {"time", "18:00"}}}}}},
         "/preferences/builtin-checkins", true},
        {"rules_list", json::object(), "/rules", true},
        {"rules_create", {{"body", kRule}}, "/rules", true},
        {"rules_delete", {{"ruleId", "r1"}}, "/rules/delete", true},
        {"rules_toggle", {{"ruleId", "r1"}, {"enabled", true}}, "/rules/toggle", true},
        {"rules_update", {{"body", kRuleUpdate}}, "/rules/update", true},
        {"todos_list", json::object(), "/todos", true},
        {"todos_add", {{"text", "x"}}, "/todos/add", true},
        {"todos_set_done", {{"todoId", 1}, {"done", true}}, "/todos/set-done", true},
        {"todos_delete", {{"todoId", 1}}, "/todos/delete", true},
        {"loops_list", json::object(), "/loops", true},
        {"loops_update", {{"loopId", "l"}, {"status", "done"}}, "/loops/update", true},
        {"loops_run", json::object(), "/loops/run", true},
        {"feature_tour_state", json::object(), "/feature-tour", true},
        {"memory_time_report", json::object(), "/time/report", true},
        {"memory_stats_places", json::object(), "/stats/places", true},
        {"memory_identity", json::object(), "/identity", true},
        {"memory_timeline", json::object(), "/timeline", true},
        {"memory_wiki_list", json::object(), "/wiki/list", true},
        {"memory_wiki_page", {{"slug", "nobody"}}, "/wiki/page", true},
        {"memory_wiki_search", {{"q", "project"}}, "/wiki/search", true},
        {"memory_wiki_related", {{"slug", "nobody"}}, "/wiki/related", true},
        {"memory_wiki_graph", json::object(), "/wiki/graph", true},
        {"memory_wiki_graph_query", {{"q", "project"}}, "/wiki/graph/query", true},
        {"personalization_save", {{"kind", "style"}, {"body", json::object()}}, "/personalization/style", true},
        {"set_profile_name", {{"name", "Ada"}}, "/identity/set-name", true},
        {"rewrite_feedback_status", json::object(), "/rewrite-feedback/status", true},
        {"rewrite_feedback_share", json::object(), "/rewrite-feedback/share", true},
        {"rewrite_feedback_set", {{"enabled", false}}, "/rewrite-feedback/configure", true},
        // Reads the rich field (not served yet), the window in front and its
        // title; daemon failures only leave keys empty.
        {"tutorial_focused_snapshot", json::object(), "/capture/foreground-info", true},
    };
    std::set<std::string> walked;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        walked.insert(row.command);
        auto r = test::call(table, row.command, row.args, &host);
        if (row.served) {
            // Served routes answer; wiki reads of an unknown page may answer
            // with the daemon's own error record, which still names no route
            // as missing.
            if (!r) {
                EXPECT_EQ(r.error().message().find("Not found"), std::string::npos) << r.error().message();
                EXPECT_TRUE(r.error().message().starts_with("daemon ")) << r.error().message();
            }
        } else {
            // The set_clipboard fallback aside, an unserved route surfaces the
            // daemon's own "Not found" for exactly that route.
            ASSERT_FALSE(r) << r->dump();
            EXPECT_NE(r.error().message().find(std::string("Not found: ") + row.route), std::string::npos)
                << r.error().message();
        }
    }
    // Every registered daemon command is walked.
    const std::set<std::string> local = {"restart_daemon", "health_confirmed_ok", "daemon_service_status",
                                         "reset_settings_file", "settings_notes", "store_version_notice",
                                         "capture_permission_required", "memory_identity_save", "frontend_log", "claude_quick_entry_disable",
                                         "claude_quick_entry_conflict"};
    for (const auto& name : table.names()) {
        if (!local.contains(name)) {
            EXPECT_TRUE(walked.contains(name)) << name << " is not walked";
        }
    }

    // Real answers where the daemon serves the route.
    auto status = test::call(table, "capture_status", json::object(), &host);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["paused"], false);
    EXPECT_EQ(host.pauses.size(), 3u);  // pause, the status re-read, resume
    auto ax = test::call(table, "accessibility_status", json::object(), &host);
    ASSERT_TRUE(ax);
    EXPECT_EQ((*ax)["daemon_reachable"], true);
    EXPECT_EQ((*ax)["daemon_starting"], false);
    // The ignore-list page's rule reached config.toml.
    std::ifstream cfg(home.data() / "config.toml");
    const std::string text(std::istreambuf_iterator<char>(cfg), {});
    EXPECT_NE(text.find("mybank.com"), std::string::npos) << text;
    EXPECT_NE(text.find("Slack"), std::string::npos) << text;
    auto list = test::call(table, "blacklist_get", json::object(), &host);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["rules"].size(), 2u);
}

TEST(DaemonCommandsE2E, RestartAndDataResetGoThroughTheSupervisor) {
    sidecar::test::TestHome home;
    auto sup = sidecar::Supervisor::start(home.options());
    ASSERT_TRUE(eventually([&] { return ready(home.port); }));
    CommandTable table;
    register_daemon_commands(table, {sup, {}, {}, client::test::daemon_clients(home.ports)});
    register_data_reset(table, {settings::SettingsSource().reader(), {}, {}, {}, [sup] { sup->request_restart(); }, {}});
    test::RecordingHost host;

    const pid_t first = *sup->status().pid;
    ASSERT_TRUE(test::call(table, "restart_daemon", json::object(), &host));
    ASSERT_TRUE(eventually([&] {
        auto s = sup->status();
        return s.pid && *s.pid != first && ready(home.port);
    }));

    std::ofstream(home.data() / "identity.txt") << "Ada Lovelace\n";
    const pid_t second = *sup->status().pid;
    ASSERT_TRUE(test::call(table, "delete_all_data", json::object(), &host));
    ASSERT_TRUE(eventually([&] {
        auto s = sup->status();
        return s.pid && *s.pid != second && ready(home.port);
    }));
    // The new daemon consumed the marker and wiped the identity.
    EXPECT_TRUE(eventually([&] { return !fs::exists(home.data() / ".reset-pending"); }));
    EXPECT_NE(tarnwick::testing::slurp(home.data() / "identity.txt"), "Ada Lovelace\n");
    ASSERT_FALSE(host.events.empty());
    EXPECT_EQ(host.events.back().first, "tarnwick:chat-history-wiped");
    // Nothing is captured before the new consent: the new daemon holds the
    // pause it found.
    auto capture = test::call(table, "capture_is_paused", json::object(), &host);
    ASSERT_TRUE(capture) << capture.error().message();
    EXPECT_EQ(*capture, true);

    // The pages read why the service runs or not.
    auto status = test::call(table, "daemon_service_status", json::object(), &host);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["phase"], "running");
    EXPECT_EQ((*status)["error"], "");
    // The way out of a bad settings file: moved aside, kept.
    std::ofstream(home.data() / "config.toml") << "mcp_port = [\n";
    auto reset = test::call(table, "reset_settings_file", json::object(), &host);
    ASSERT_TRUE(reset) << reset.error().message();
    EXPECT_EQ((*reset)["kept_as"], (home.data() / "config.toml.broken").string());
    EXPECT_FALSE(fs::exists(home.data() / "config.toml"));
    EXPECT_EQ(tarnwick::testing::slurp(home.data() / "config.toml.broken"), "mcp_port = [\n");
    sup->shutdown();
}

}  // namespace
}  // namespace tarnwick::gui::handlers

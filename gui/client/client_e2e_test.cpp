// The daemon client against the real daemon in a temporary home.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>

#include "gui/client/health.h"
#include "gui/client/mcp_client.h"
#include "gui/client/tool_dispatch.h"
#include "testing/daemon_process.h"
#include "testing/scoped_env.h"
#include "testing/build_paths.h"

namespace tarnwick::gui::client {
namespace {

using tarnwick::testing::DaemonHome;
using tarnwick::testing::DaemonProcess;
using tarnwick::testing::eventually;
const std::string kDaemon = tarnwick::testing::built("daemon/tarnwick_d");

struct Env {
    tarnwick::testing::ScopedEnv env;
    explicit Env(const DaemonHome& home) {
        env.set("HOME", home.tmp.path().string());
        for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) env.set(v, std::nullopt);
    }
};

TEST(DaemonClientE2E, ReadsPortAndTokenCallsTypedRoutesAndOutlivesARestart) {
    DaemonHome home;
    auto daemon = std::make_unique<DaemonProcess>(kDaemon, home.tmp.path(), std::vector<std::string>{},
                                                  std::map<std::string, std::string>{{"TARNWICK_MCP_PORT", "0"}});
    auto port = tarnwick::testing::wait_until_serving(home, *daemon);
    ASSERT_TRUE(port);
    Env env(home);

    // The token is the daemon's own api-token file.
    auto c = client_for_port(*port);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(fetch_health(*c).kind, DaemonHealth::Kind::Ready);
    EXPECT_TRUE(wait_until_ready(*c, std::chrono::seconds(5)));

    auto status = c->get_json(api::routes::get_capture_status);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ((*status)["paused"], false);
    auto paused = c->post_json(api::routes::post_capture_pause, {{"duration_s", 600}});
    ASSERT_TRUE(paused) << paused.error().message;
    EXPECT_EQ((*c->get_json(api::routes::get_capture_status))["paused"], true);
    ASSERT_TRUE(c->post_json(api::routes::post_capture_resume, nlohmann::json::object()));
    EXPECT_EQ((*c->get_json(api::routes::get_capture_status))["paused"], false);

    auto identity = fetch_identity(*c);
    ASSERT_TRUE(identity) << identity.error().message;
    EXPECT_FALSE(identity->empty());
    auto wiki = list_wiki_pages(*c, std::string("person"), 5);
    ASSERT_TRUE(wiki) << wiki.error().message;

    // A path the daemon does not know answers with its own error record.
    auto missing = c->get_json(tarnwick::api::Route{tarnwick::api::Method::get, "/no-such-route"});
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().daemon);
    EXPECT_FALSE(missing.error().daemon->foreign);
    EXPECT_NE(missing.error().message.find("Not found"), std::string::npos);

    // A client without the token cannot tell the daemon from a program that
    // imitates it: it sends nothing and reports the listener as unproven.
    auto wrong = build_client_with_token(*port, "not-the-token");
    auto refused = wrong->get_json(api::routes::get_capture_status);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().daemon);
    EXPECT_TRUE(refused.error().daemon->foreign);
    EXPECT_NE(refused.error().message.find("its proof of the API token is wrong"), std::string::npos);

    // The daemon dies and a new one comes up on the same port: the same
    // client value carries on.
    daemon->signal(SIGKILL);
    daemon->wait();
    EXPECT_EQ(fetch_health(*c).kind, DaemonHealth::Kind::Unreachable);
    auto down = c->post_json(api::routes::post_capture_pause, nlohmann::json::object());
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().message.ends_with("/capture/pause) [connect]"));
    daemon = std::make_unique<DaemonProcess>(kDaemon, home.tmp.path(), std::vector<std::string>{},
                                             std::map<std::string, std::string>{{"TARNWICK_MCP_PORT",
                                                                                 std::to_string(*port)}});
    ASSERT_TRUE(eventually([&] { return fetch_health(*c).kind == DaemonHealth::Kind::Ready; }));
    auto again = c->post_json(api::routes::post_capture_pause, nlohmann::json::object());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*c->get_json(api::routes::get_capture_status))["paused"], true);
}

TEST(DaemonClientE2E, EveryDispatchedToolReachesItsRoute) {
    DaemonHome home;
    DaemonProcess daemon(kDaemon, home.tmp.path(), {}, {{"TARNWICK_MCP_PORT", "0"}});
    auto port = tarnwick::testing::wait_until_serving(home, daemon);
    ASSERT_TRUE(port);
    Env env(home);
    auto c = client_for_port(*port);
    ASSERT_TRUE(c);
    // The route each tool must reach; the daemon answers some of them today
    // and "Not found" for the rest.
    const std::map<std::string, std::string> routes = {
        {"search_memory", "/search"}, {"get_chronicle", "/chronicle"}, {"get_working_memory", "/working-memory"},
        {"get_recent_activity", "/recent-activity"}, {"get_attention_context", "/attention"},
        {"get_nudge_history", "/nudges/history"}, {"get_promises", "/promises"}, {"get_work_context", "/work/context"},
        {"get_memory_facts", "/work/facts"}, {"get_snapshots", "/snapshots"}, {"read_session", "/session"},
        {"search_wiki", "/wiki/search"}, {"get_wiki_page", "/wiki/page"}, {"list_wiki", "/wiki/list"},
        {"list_followups", "/followups"}, {"get_capture_status", "/capture/status"},
        {"get_blacklist", "/capture/blacklist"}, {"list_reminders", "/rules"}, {"get_time_report", "/time/report"},
        {"list_time_rules", "/time/rules"}, {"list_style_rules", "/style/rules"}, {"list_examples", "/inline/examples"},
        {"update_promise", "/promises/update"}, {"update_work", "/work/update"}, {"update_identity", "/identity/append"},
        {"remember_style_rule", "/style/stated"}, {"forget_style_rule", "/style/stated"},
        {"remember_examples", "/inline/examples"}, {"forget_examples", "/inline/examples"},
        {"pause_capture", "/capture/pause"}, {"resume_capture", "/capture/resume"},
        {"set_blacklist", "/capture/blacklist"}, {"create_reminder", "/rules"}, {"delete_reminder", "/rules/delete"},
        {"assign_time_project", "/time/rules"}, {"delete_time_rule", "/time/rules/delete"}};
    const std::set<std::string> served = {"/search", "/snapshots", "/session", "/wiki/search", "/wiki/page",
                                          "/wiki/list", "/capture/status", "/capture/blacklist", "/capture/pause",
                                          "/capture/resume", "/time/report", "/time/rules", "/time/rules/delete",
                                          "/style/rules", "/style/stated", "/work/update", "/work/context", "/work/facts",
                                          "/chronicle", "/working-memory", "/recent-activity",
                                          "/nudges/history", "/rules", "/rules/delete", "/identity/append",
                                          "/attention", "/promises", "/promises/update", "/followups",
                                          "/inline/examples"};
    const std::map<std::string, std::string> args = {
        {"get_snapshots", R"({"ids":["nope"]})"},
        {"read_session", R"({"app":"Mail","from":0,"to":10})"},
        {"get_wiki_page", R"({"slug":"nobody"})"},
        {"set_blacklist", R"({"rules":[{"kind":"app","pattern":"Slack"}]})"},
        {"pause_capture", R"({"duration_s":60})"}};
    std::size_t answered = 0;
    for (auto name : dispatched_tools()) {
        SCOPED_TRACE(std::string(name));
        const std::string tool(name);
        auto it = args.find(tool);
        // As after the user's yes in the chat.
        auto r = dispatch_tool(*c, name, it == args.end() ? "{}" : it->second, false, {}, UserConsent::given);
        if (tool == "get_tarnwick_info") {
            ASSERT_TRUE(r);
            continue;
        }
        if (tool == "get_stats") {  // four parts, each a statistics route of the daemon
            ASSERT_TRUE(r) << r.error().message;
            auto j = nlohmann::json::parse(*r);
            EXPECT_EQ(j["days_window"], 7);
            EXPECT_EQ(j["overview"]["counts"]["snapshots"], 0);
            EXPECT_TRUE(j["entities"].is_array());
            EXPECT_EQ(j["places"]["accounting_basis"], "recorded_foreground_intervals");
            EXPECT_EQ(j["focus"]["range"], "today");
            continue;
        }
        const std::string& route = routes.at(tool);
        if (served.contains(route)) {
            if (!r) {
                // A served route may refuse these arguments, but never as missing.
                ASSERT_TRUE(r.error().daemon) << r.error().message;
                EXPECT_EQ(r.error().message.find("Not found"), std::string::npos) << r.error().message;
            } else {
                ++answered;
            }
        } else {
            ASSERT_FALSE(r) << *r;
            ASSERT_TRUE(r.error().daemon) << r.error().message;
            EXPECT_NE(r.error().message.find("Not found: " + route), std::string::npos) << r.error().message;
        }
    }
    EXPECT_GE(answered, 6u);
    // The blacklist the model set is what the daemon now holds.
    auto bl = nlohmann::json::parse(*dispatch_tool(*c, "get_blacklist", "{}", false));
    ASSERT_EQ(bl["rules"].size(), 1u);
    EXPECT_EQ(bl["rules"][0]["pattern"], "Slack");
}

}  // namespace
}  // namespace tarnwick::gui::client

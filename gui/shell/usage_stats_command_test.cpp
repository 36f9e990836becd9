#include "gui/shell/usage_stats.h"

#include "core/account/api_token.h"
#include "core/settings/config.h"

#include <gtest/gtest.h>

#include "gui/client/test_clients.h"
#include "testing/fake_daemon.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::usage_stats {
namespace {

using tarnwick::testing::DaemonReply;

Result<nlohmann::json> usage_call(const CommandTable& table) {
    CommandContext c{"get_usage_stats", "settings", nullptr};
    return (*table.find("get_usage_stats"))(nlohmann::json::object(), c);
}

TEST(UsageStatsCommand, MergesTheDaemonsFiguresAndAnswersWithoutThem) {
    tarnwick::testing::TempDir tmp;
    tarnwick::testing::ScopedEnv env;
    env.set("HOME", tmp.path().string());
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "TARNWICK_E2E"}) env.set(v, std::nullopt);
    ASSERT_TRUE(api_token::load_or_create());  // the daemon's token, as the daemon writes it
    tarnwick::testing::FakeDaemon daemon;
    std::filesystem::create_directories(tmp.path() / ".tarnwick");
    ASSERT_TRUE(config::update([&](config::Config& c) { c.mcp_port = daemon.port(); }));
    auto counters = std::make_shared<UsageCounters>(tmp.path() / "usage_stats.json");
    counters->record(UsageKind::Rewrite);
    counters->record(UsageKind::Edit);
    CommandTable table;
    register_usage_stats_command(table, counters, client::test::daemon_clients());

    daemon.on("/stats/usage", DaemonReply{200, R"({"rewrites":4,"chats":2,"edits":0,"voice_notes":1,"mcp_calls":3,
        "active_days":["2020-01-01"],"day_counts":[{"d":"2020-01-01","n":10,"chats":2}],"peak_hour":9})"});
    auto merged = usage_call(table);
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ((*merged)["rewrites_total"], 4);
    EXPECT_EQ((*merged)["edits_total"], 1);
    EXPECT_EQ((*merged)["total_actions"], 11);
    EXPECT_EQ((*merged)["peak_hour"], 9);
    EXPECT_EQ((*merged)["daemon_reachable"], true);
    EXPECT_EQ((*merged)["active_days"].size(), 2u);
    EXPECT_EQ((*merged)["active_days"][0], "2020-01-01");
    EXPECT_EQ((*merged)["current_streak"], 1);
    EXPECT_EQ(daemon.requests_to("/stats/usage").size(), 1u);

    // A failing daemon: the local counters alone, never an error.
    daemon.on("/stats/usage", DaemonReply{500, "{}"});
    auto alone = usage_call(table);
    ASSERT_TRUE(alone);
    EXPECT_EQ((*alone)["rewrites_total"], 1);
    EXPECT_EQ((*alone)["total_actions"], 2);
    EXPECT_EQ((*alone)["daemon_reachable"], false);
    EXPECT_EQ((*alone)["peak_hour"], nullptr);
    EXPECT_EQ((*alone)["day_counts"][0]["n"], 1);
}

}  // namespace
}  // namespace tarnwick::gui::usage_stats

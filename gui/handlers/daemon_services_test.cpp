// The wired daemon side against the real daemon: the supervisor starts it,
// a health check publishes "ok", and a command reaches it.
#include "gui/handlers/daemon_services.h"

#include <gtest/gtest.h>

#include "gui/client/health.h"
#include "gui/handlers/test_host.h"
#include "gui/sidecar/test_home.h"
#include "testing/daemon_process.h"

namespace tarnwick::gui::handlers {
namespace {

using tarnwick::testing::eventually;

TEST(DaemonServices, WiredSupervisorHealthAndCommands) {
    sidecar::test::TestHome home;
    test::RecordingHost host;
    std::vector<std::string> titles;
    std::mutex m;
    auto s = start_daemon_services({&host,
                                    [&](const std::string& t) {
                                        std::lock_guard l(m);
                                        titles.push_back(t);
                                    },
                                    sidecar::test::kDaemonProgram,
                                    {}});
    ASSERT_TRUE(s);
    CommandTable table;
    register_all(table, *s);
    ASSERT_TRUE(eventually([&] {
        auto c = client::build_client(home.port);
        return c && client::fetch_health(*c).kind == client::DaemonHealth::Kind::Ready;
    }));
    s->health->run_check();
    EXPECT_EQ(s->health->state(), health::HealthState::Ok);
    EXPECT_EQ(*test::call(table, "health_confirmed_ok", nlohmann::json::object(), &host), true);
    {
        std::lock_guard l(host.m);
        ASSERT_FALSE(host.events.empty());
        EXPECT_EQ(host.events.back().first, "health-status");
        EXPECT_EQ(host.events.back().second["state"], "ok");
    }
    // The healthy check also synced the pause display (not paused).
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(host.m);
        return !host.pauses.empty() && host.pauses.back().first == false;
    }));
    EXPECT_TRUE(test::call(table, "capture_pause", {{"durationS", 60}}, &host));
    EXPECT_TRUE(table.contains("flags_panel"));
    s->shutdown();
    EXPECT_TRUE(eventually([&] { return s->supervisor->ended(); }));
}

}  // namespace
}  // namespace tarnwick::gui::handlers

// The api-token file lost under the running daemon, as the desktop program
// meets it: its client, its port check and its health check against the
// real daemon the supervisor runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "gui/client/factory.h"
#include "gui/client/health.h"
#include "gui/sidecar/health.h"
#include "gui/sidecar/port.h"
#include "gui/sidecar/supervisor.h"
#include "gui/sidecar/test_home.h"
#include "testing/daemon_process.h"

namespace tarnwick::gui::sidecar {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::eventually;
namespace fs = std::filesystem;

// What a user would read that blames the daemon for not being ours.
bool blames_the_daemon(const std::string& text) {
    for (const char* words : {"is not the Tarnwick daemon", "Close that program", "proof of the API token is wrong",
                              "Another app on this computer"})
        if (text.find(words) != std::string::npos) return true;
    return false;
}

TEST(LostTokenE2E, NoClientMakesATokenOrBlamesTheDaemonAndTheHealthCheckRestartsItToWriteOne) {
    test::TestHome home;
    std::mutex mu;
    std::vector<std::string> notices;
    auto opts = home.options();
    opts.notify = [&](const std::string& t) {
        std::lock_guard l(mu);
        notices.push_back(t);
    };
    auto sup = Supervisor::start(opts);
    client::DaemonClients clients(home.ports, opts.settings);
    ASSERT_TRUE(eventually([&] {
        auto c = clients.get();
        return c && client::fetch_health(*c).kind == client::DaemonHealth::Kind::Ready;
    })) << "daemon never became ready";
    const pid_t first_pid = *sup->status().pid;
    const fs::path token_file = home.data() / "api-token";
    const std::string first_token = tarnwick::testing::slurp(token_file);
    ASSERT_EQ(first_token.size(), 64u);
    ASSERT_TRUE(clients.get()->get_json(api::routes::get_capture_status));

    ASSERT_TRUE(fs::remove(token_file));

    // The port check: a daemon of ours that cannot be proven without the
    // token is not another program, so nothing moves to another port.
    EXPECT_NE(probe_port_owner(home.port).kind, PortOwner::Kind::Foreign);
    // The client: it waits a moment for the daemon to write the token, then
    // says the daemon must be restarted.
    auto c = clients.get();
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message.find("API token"), std::string::npos) << c.error().message;
    EXPECT_NE(c.error().message.find("is missing"), std::string::npos) << c.error().message;
    EXPECT_NE(c.error().message.find("quit and reopen it"), std::string::npos) << c.error().message;
    EXPECT_FALSE(c.error().daemon && c.error().daemon->foreign) << c.error().message;
    EXPECT_FALSE(blames_the_daemon(c.error().message)) << c.error().message;
    EXPECT_FALSE(fs::exists(token_file)) << "a client made a token";
    EXPECT_EQ(sup->status().pid, first_pid);

    // The health check finds no client twice and restarts the daemon, which
    // writes a token again; the grace after the restart is stepped over.
    auto skew = std::make_shared<std::chrono::seconds>(0);
    health::HealthHooks hooks;
    hooks.settings = opts.settings;
    hooks.build_client = [&clients](std::uint16_t p) { return clients.for_port(p); };
    hooks.notify = opts.notify;
    hooks.supervisor = sup;
    hooks.steady_now = [skew] { return std::chrono::steady_clock::now() + *skew; };
    hooks.wall_now = [] { return std::chrono::system_clock::now(); };
    auto monitor = health::HealthMonitor::create(std::move(hooks));
    monitor->run_check();
    EXPECT_EQ(monitor->state(), health::HealthState::DaemonDown);
    EXPECT_EQ(sup->status().pid, first_pid) << "one failed check is only confirmed";
    monitor->run_check();
    ASSERT_TRUE(eventually([&] {
        const auto s = sup->status();
        return s.pid && *s.pid != first_pid && fs::exists(token_file);
    })) << "no restart after the token was lost";
    ASSERT_TRUE(eventually([&] {
        *skew += 21s;
        monitor->run_check();
        return monitor->state() == health::HealthState::Ok;
    }));
    const std::string second_token = tarnwick::testing::slurp(token_file);
    EXPECT_EQ(second_token.size(), 64u);
    EXPECT_NE(second_token, first_token);
    // The program's client follows the token the daemon wrote.
    auto again = clients.get();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->get_json(api::routes::get_capture_status));
    EXPECT_EQ(probe_port_owner(home.port).kind, PortOwner::Kind::Ours);
    EXPECT_EQ(home.ports->moved(), 0u);
    std::lock_guard l(mu);
    for (const std::string& n : notices) EXPECT_FALSE(blames_the_daemon(n)) << n;
}

}  // namespace
}  // namespace tarnwick::gui::sidecar

// The supervisor against the real daemon, in a temporary home.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>

#include "gui/client/health.h"
#include "gui/sidecar/port.h"
#include "gui/sidecar/supervisor.h"
#include "gui/sidecar/test_home.h"
#include "testing/daemon_process.h"
#include "testing/fake_daemon.h"

namespace tarnwick::gui::sidecar {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::eventually;
namespace fs = std::filesystem;

struct Reports {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> failures;
    std::vector<std::string> notices;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    void attach(SupervisorOptions& o) {
        o.report_failure = [this](const std::string& r, const std::string& d) {
            std::lock_guard l(m);
            failures.emplace_back(r, d);
        };
        o.notify = [this](const std::string& t) {
            std::lock_guard l(m);
            notices.push_back(t);
        };
        o.analytics = [this](const std::string& n, const nlohmann::json& p) {
            std::lock_guard l(m);
            events.emplace_back(n, p);
        };
    }
    bool has_failure(const std::string& reason) {
        std::lock_guard l(m);
        for (auto& [r, d] : failures)
            if (r == reason) return true;
        return false;
    }
    std::string failure_detail(const std::string& reason) {
        std::lock_guard l(m);
        for (auto& [r, d] : failures)
            if (r == reason) return d;
        return {};
    }
};

bool ready_on(const client::DaemonPort& ports, std::uint16_t configured) {
    auto c = client::build_client(ports, configured);
    return c && client::fetch_health(*c).kind == client::DaemonHealth::Kind::Ready;
}

bool pid_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(SupervisorE2E, StartsTheDaemonRespawnsAfterKillAndRestartsOnRequest) {
    test::TestHome home;
    auto sup = Supervisor::start(home.options());
    ASSERT_TRUE(eventually([&] { return ready_on(*home.ports, home.port); })) << "daemon never became ready";
    auto first = sup->status();
    ASSERT_EQ(first.phase, Phase::Running);
    ASSERT_TRUE(first.pid);
    EXPECT_EQ(first.port, home.port);

    ::kill(*first.pid, SIGKILL);
    ASSERT_TRUE(eventually([&] {
        auto s = sup->status();
        return s.pid && *s.pid != *first.pid && ready_on(*home.ports, home.port);
    })) << "no respawn after kill -9";
    ASSERT_TRUE(sup->last_exit());
    EXPECT_FALSE(sup->last_exit()->exit_code);  // ended by a signal

    const pid_t before = *sup->status().pid;
    sup->request_restart();
    ASSERT_TRUE(eventually([&] {
        auto s = sup->status();
        return s.pid && *s.pid != before && ready_on(*home.ports, home.port);
    }));

    const pid_t last = *sup->status().pid;
    sup->shutdown();
    ASSERT_TRUE(eventually([&] { return sup->ended(); }));
    EXPECT_TRUE(eventually([&] { return !pid_alive(last); }));
}

TEST(SupervisorE2E, MovesToAFallbackPortOnlyForAProvenForeignListener) {
    tarnwick::testing::FakeDaemon foreign;
    foreign.on("/health", tarnwick::testing::DaemonReply{404, "<html>busy</html>", "text/html"});
    test::TestHome home(foreign.port());
    Reports reports;
    auto opts = home.options();
    reports.attach(opts);
    opts.conflict_notice_delay = 100ms;
    auto sup = Supervisor::start(opts);
    ASSERT_TRUE(eventually([&] { return ready_on(*home.ports, home.port); }));
    const auto used = sup->status().port;
    EXPECT_NE(used, home.port);
    EXPECT_GT(used, home.port);
    EXPECT_EQ(home.ports->moved(), (std::uint32_t(home.port) << 16) | used);
    EXPECT_EQ(home.ports->effective(home.port), used);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(reports.m);
        return !reports.notices.empty();
    }));
    {
        std::lock_guard l(reports.m);
        EXPECT_EQ(reports.notices[0], "Another app on this computer is using port " + std::to_string(home.port) +
                                          ", so Tarnwick moved to port " + std::to_string(used) + ".");
        ASSERT_EQ(reports.events.size(), 1u);
        EXPECT_EQ(reports.events[0].first, "daemon_port_conflict");
        EXPECT_EQ(reports.events[0].second["foreign_status"], 404);
    }
    EXPECT_TRUE(eventually([&] { return fs::exists(home.data() / "port-conflict-notice"); }));
    // The foreign program is left alone.
    EXPECT_TRUE(port_is_bound(foreign.port()));
}

TEST(SupervisorE2E, NeverStartsASecondDaemonBesideOneOfOursAndNeverKillsIt) {
    test::TestHome home;
    tarnwick::testing::DaemonProcess other(test::kDaemonProgram, home.tmp.path(), {},
                                           {{"TARNWICK_MCP_PORT", std::to_string(home.port)}});
    ASSERT_TRUE(eventually([&] { return ready_on(*home.ports, home.port); }));
    Reports reports;
    auto opts = home.options();
    reports.attach(opts);
    auto sup = Supervisor::start(opts);
    ASSERT_TRUE(eventually([&] { return reports.has_failure("mcp_port_stuck"); }));
    EXPECT_NE(reports.failure_detail("mcp_port_stuck").find("Ours"), std::string::npos);
    EXPECT_FALSE(sup->status().pid);
    EXPECT_EQ(home.ports->moved(), 0u);  // never a fallback against our own daemon
    EXPECT_TRUE(other.running());
    EXPECT_TRUE(ready_on(*home.ports, home.port));
    // Once it is gone the supervisor takes over.
    other.signal(SIGKILL);
    other.wait();
    ASSERT_TRUE(eventually([&] { return sup->status().pid.has_value() && ready_on(*home.ports, home.port); }));
}

TEST(SupervisorE2E, HoldsOffWhileADatabaseMarkerIsPresent) {
    test::TestHome home;
    auto sup = Supervisor::start(home.options());
    ASSERT_TRUE(eventually([&] { return ready_on(*home.ports, home.port); }));
    const pid_t pid = *sup->status().pid;
    // As a daemon that finds its database read-only: its writes end before
    // it leaves the marker. (The hold ends when the database files change
    // after the marker, and a daemon just started still writes in the
    // background: stopped first, it writes nothing after the marker.)
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::ofstream(home.data() / ".db-readonly");
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return sup->status().phase == Phase::DatabaseHold; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(sup->status().phase, Phase::DatabaseHold);
    EXPECT_FALSE(sup->status().pid);
    fs::remove(home.data() / ".db-readonly");
    ASSERT_TRUE(eventually([&] { return sup->status().pid.has_value() && ready_on(*home.ports, home.port); }));
}

TEST(SupervisorE2E, ACrashLoopStopsRespawningAndReportsTheLastError) {
    test::TestHome home;
    const fs::path fake = home.tmp.path() / "tarnwick_d";
    std::ofstream(fake) << "#!/bin/sh\necho 'Error: opening the database: disk I/O error' >&2\nexit 1\n";
    fs::permissions(fake, fs::perms::owner_all);
    Reports reports;
    auto opts = home.options();
    reports.attach(opts);
    opts.daemon_program = fake;
    opts.crash_loop_limit = 3;
    auto sup = Supervisor::start(opts);
    ASSERT_TRUE(eventually([&] { return sup->status().phase == Phase::CrashLoopHold; }));
    EXPECT_EQ(sup->status().last_daemon_error, "Error: opening the database: disk I/O error");
    EXPECT_EQ(reports.failure_detail("daemon_crash_loop"), "Error: opening the database: disk I/O error");
    {
        std::lock_guard l(reports.m);
        ASSERT_EQ(reports.notices.size(), 1u);
        // The message says it in words and where to go; the daemon's own
        // error is the status's (the dashboard card shows it as its detail).
        EXPECT_EQ(reports.notices[0], "Tarnwick's background service keeps stopping right after it starts. The "
                                      "dashboard shows why and can try again.");
    }
    ASSERT_TRUE(sup->last_exit());
    EXPECT_EQ(sup->last_exit()->exit_code, 1);
    // Asking for a restart leaves the hold and tries again.
    sup->request_restart();
    EXPECT_TRUE(eventually([&] { return sup->status().phase != Phase::CrashLoopHold; }));
}

// The daemon is started under its allocator settings, so it need not start
// itself again to take them, and learns what the user's own were, to give
// them to the programs it starts.
TEST(SupervisorE2E, StartsTheDaemonUnderItsAllocatorSettingsKeepingTheUsersOwn) {
    struct Case {
        std::optional<std::string> users;
        std::vector<std::string> wanted;
    };
    const Case cases[] = {
        {std::nullopt,
         {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=262144",
          "TARNWICK_SAVED_GLIBC_TUNABLES=-"}},
        {"glibc.malloc.arena_max=1",
         {"GLIBC_TUNABLES=glibc.malloc.arena_max=1:glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=262144",
          "TARNWICK_SAVED_GLIBC_TUNABLES==glibc.malloc.arena_max=1"}},
        // The user chose every one of them: nothing is added.
        {"glibc.malloc.tcache_count=7:glibc.malloc.arena_max=8:glibc.malloc.mmap_threshold=131072",
         {"GLIBC_TUNABLES=glibc.malloc.tcache_count=7:glibc.malloc.arena_max=8:glibc.malloc.mmap_threshold=131072"}},
    };
    const char* before = std::getenv("GLIBC_TUNABLES");
    const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    for (const auto& c : cases) {
        test::TestHome home;
        // Stands in for the daemon: writes down the environment it was
        // started with, then lives until its input closes.
        const fs::path seen = home.tmp.path() / "environment";
        const fs::path fake = home.tmp.path() / "tarnwick_d";
        std::ofstream(fake) << "#!/bin/sh\nenv > '" << seen.string() << ".part'\nmv '" << seen.string() << ".part' '"
                            << seen.string() << "'\nexec cat >/dev/null\n";
        fs::permissions(fake, fs::perms::owner_all);
        if (c.users)
            ::setenv("GLIBC_TUNABLES", c.users->c_str(), 1);
        else
            ::unsetenv("GLIBC_TUNABLES");
        auto opts = home.options();
        opts.daemon_program = fake;
        auto sup = Supervisor::start(opts);
        ASSERT_TRUE(eventually([&] { return fs::exists(seen); })) << "the daemon was not started";
        std::vector<std::string> got;
        std::ifstream in(seen);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("GLIBC_TUNABLES=") || line.starts_with("TARNWICK_SAVED_GLIBC_TUNABLES="))
                got.push_back(line);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.wanted) << (c.users ? *c.users : "(unset)");
        sup->shutdown();
        ASSERT_TRUE(eventually([&] { return sup->ended(); }));
    }
    if (kept)
        ::setenv("GLIBC_TUNABLES", kept->c_str(), 1);
    else
        ::unsetenv("GLIBC_TUNABLES");
}

// The user's TARNWICK_MCP_PORT (the variable the daemon's own error about a
// held port advises) is the port the daemon is started on and the client
// calls, not overwritten with the configured one; a value the daemon would
// not take as a port leaves the configured one.
TEST(SupervisorE2E, TheUsersPortVariableIsThePortTheDaemonServesOn) {
    const std::uint16_t users = client::test::free_port();
    const struct {
        std::string value;
        bool taken;
    } cases[] = {{std::to_string(users), true}, {"+" + std::to_string(users), true}, {" 33 34", false}, {"0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("TARNWICK_MCP_PORT=" + c.value);
        test::TestHome home;
        home.env.set("TARNWICK_MCP_PORT", c.value);
        auto sup = Supervisor::start(home.options());
        const std::uint16_t serving = c.taken ? users : home.port;
        ASSERT_TRUE(eventually([&] { return sup->status().pid.has_value() && ready_on(*home.ports, home.port); }))
            << home.ports->effective(home.port);
        EXPECT_EQ(home.ports->effective(home.port), serving);
        EXPECT_TRUE(port_is_bound(serving));
        EXPECT_EQ(port_is_bound(users), c.taken);
        sup->shutdown();
        ASSERT_TRUE(eventually([&] { return sup->ended(); }));
        Supervisor::wait_for_port_free(*home.ports, home.port, 10s);
    }
}

TEST(SupervisorE2E, UnreadableSettingsHoldTheDaemonUntilTheFileIsFixed) {
    test::TestHome home;
    const fs::path file = home.data() / "config.toml";
    // Saved the way a careful editor saves (a new file put in place), so the
    // supervisor's re-reads every 100 ms never see a half-written file.
    auto save = [&](const std::string& text) {
        const fs::path part = home.data() / "config.toml.part";
        std::ofstream(part) << text;
        fs::rename(part, file);
    };
    save("mcp_port = \"" + std::to_string(home.port) + "\"\n");
    Reports reports;
    auto opts = home.options();
    reports.attach(opts);
    opts.config_retry = 100ms;
    std::mutex m;
    std::vector<nlohmann::json> published;
    opts.on_status = [&](const SupervisorStatus& st) {
        std::lock_guard l(m);
        published.push_back(status_json(st));
    };
    auto sup = Supervisor::start(opts);
    ASSERT_TRUE(eventually([&] { return sup->status().phase == Phase::ConfigHold; }));
    // The reason names the key and the form it wants; the user is told once.
    EXPECT_NE(sup->status().last_daemon_error.find("`mcp_port`"), std::string::npos) << sup->status().last_daemon_error;
    EXPECT_NE(sup->status().last_daemon_error.find("expected an integer"), std::string::npos);
    EXPECT_TRUE(reports.has_failure("config_load_failed"));
    EXPECT_FALSE(sup->status().pid);
    EXPECT_FALSE(sup->ended());
    // A restart asked for meanwhile (the health loop does) changes nothing.
    sup->request_restart();
    // Another mistake: the reason shown follows the file.
    const std::string first = sup->status().last_daemon_error;
    save("mcp_port = [oops\n");
    ASSERT_TRUE(eventually([&] {
        const std::string now = sup->status().last_daemon_error;
        return now != first && now.find("line 1") != std::string::npos;
    })) << sup->status().last_daemon_error;
    EXPECT_EQ(sup->status().last_daemon_error.find("expected an integer"), std::string::npos);
    EXPECT_EQ(sup->status().phase, Phase::ConfigHold);
    // Fixed: the daemon comes up in the same run.
    save("mcp_port = " + std::to_string(home.port) + "\n");
    ASSERT_TRUE(eventually([&] { return ready_on(*home.ports, home.port); })) << "no daemon after the fix";
    EXPECT_EQ(sup->status().phase, Phase::Running);
    EXPECT_EQ(sup->status().last_daemon_error, "");
    {
        std::lock_guard l(reports.m);
        EXPECT_EQ(reports.notices.size(), 1u);
    }
    std::lock_guard l(m);
    ASSERT_FALSE(published.empty());
    EXPECT_TRUE(std::any_of(published.begin(), published.end(),
                            [](const nlohmann::json& j) { return j["phase"] == "config_hold"; }));
    EXPECT_EQ(published.back(), (nlohmann::json{{"phase", "running"},
                                                {"error", ""},
                                                {"settings_file", config::config_path().string()}}));
}

}  // namespace
}  // namespace tarnwick::gui::sidecar

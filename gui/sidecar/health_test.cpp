#include "gui/sidecar/health.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "gui/client/test_listener.h"
#include "testing/eventually.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::health {
namespace {

using namespace std::chrono_literals;
using testing::DaemonReply;
using testing::FakeDaemon;

TEST(HealthStatus, NamesTextsAndPayload) {
    EXPECT_EQ(event_name(HealthState::DaemonDownReadOnlyDb), "daemon-down-read-only-db");
    EXPECT_EQ(report_name(HealthState::DaemonDownReadOnlyDb), "daemon-down-readonly-db");
    EXPECT_EQ(debug_name(HealthState::DaemonDownCorruptDb), "DaemonDownCorruptDb");
    EXPECT_EQ(status_payload(HealthState::Ok, false, false).dump(),
              R"({"state":"ok","message":"","recovering":false,"exhausted":false})");
    EXPECT_EQ(status_payload(HealthState::DaemonStarting, true, false)["message"], "");
    EXPECT_FALSE(notice_text(HealthState::CaptureStuck, true));
    EXPECT_FALSE(notice_text(HealthState::Ok, true));
    EXPECT_FALSE(notice_text(HealthState::DaemonStarting, false));
    EXPECT_TRUE(notice_text(HealthState::DaemonStarting, true));
    EXPECT_FALSE(notice_text(HealthState::DaemonDown, false));
    EXPECT_EQ(status_title(HealthState::DaemonDown), "Tarnwick: background service not responding");
}

TEST(HealthStatus, BootLogTail) {
    EXPECT_EQ(boot_log_tail("a\r\nb\r\nc\r\n"), "a\nb\nc");
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "line" + std::to_string(i) + "\n";
    const auto tail = boot_log_tail(forty);
    EXPECT_TRUE(tail.starts_with("line28\n"));
    EXPECT_TRUE(tail.ends_with("line39"));
    std::string wide;
    for (int i = 0; i < 2500; ++i) wide += "é";  // 2500 characters on one line
    const auto cut = boot_log_tail(wide);
    EXPECT_EQ(cut.size(), 4000u);  // 2000 two-byte characters, none split
}

// A health monitor wired to a fake daemon, with a clock the test moves.
// The wall clock the monitors of these tests read: stopped at a whole
// second when first asked, moved only by a rig's `wall_skew`. The daemon's
// replies give times relative to it; a real clock could pass a second
// between the reply's making and the check, and a case at a boundary (59 s
// against 60 s) would then fall on its other side.
std::chrono::system_clock::time_point wall_start() {
    static const auto start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return start;
}

struct Rig {
    testing::TempDir tmp;
    std::uint16_t port;
    std::chrono::steady_clock::duration skew{0};
    std::chrono::system_clock::duration wall_skew{0};
    std::vector<nlohmann::json> events;
    std::vector<std::string> notices, titles;
    std::vector<std::pair<std::string, nlohmann::json>> analytics, exceptions;
    std::shared_ptr<HealthMonitor> monitor;

    bool onboarding = false;

    explicit Rig(std::uint16_t p) : port(p) {
        HealthHooks h;
        h.onboarding_active = [this] { return onboarding; };
        h.settings = [this]() -> Result<config::Config> {
            config::Config c;
            c.mcp_port = port;
            c.db_path = tmp.path() / "tarnwick.db";
            c.identity_path = tmp.path() / "identity.txt";
            return c;
        };
        h.build_client = [](std::uint16_t p) { return client::build_client_with_token(p, "t"); };
        h.emit = [this](const std::string&, const nlohmann::json& j) { events.push_back(j); };
        h.notify = [this](const std::string& t) { notices.push_back(t); };
        h.set_tray_title = [this](const std::string& t) { titles.push_back(t); };
        h.analytics = [this](const std::string& n, const nlohmann::json& j) { analytics.emplace_back(n, j); };
        h.capture_exception = [this](const std::string& k, const std::string&, const nlohmann::json& j) {
            exceptions.emplace_back(k, j);
        };
        h.steady_now = [this] { return std::chrono::steady_clock::now() + skew; };
        h.wall_now = [this] { return wall_start() + wall_skew; };
        monitor = HealthMonitor::create(std::move(h));
    }
    void advance(std::chrono::seconds s) { skew += s; }
};

void serve_healthy(FakeDaemon& d) {
    d.on("/health", DaemonReply{200, R"({"status":"ok","service":"tarnwick_d"})"});
    d.on("/ax-trusted", DaemonReply{200, R"({"trusted":true,"working":true})"});
    d.on("/health/capture", DaemonReply{200, R"({"storage_full":false})"});
}

TEST(HealthMonitorCheck, HealthyDaemonEmitsOkOnceAndDiskFullIsAnnounced) {
    FakeDaemon daemon{"t"};
    serve_healthy(daemon);
    Rig rig(daemon.port());
    rig.monitor->run_check();
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.events[0]["state"], "ok");
    rig.monitor->run_check();
    EXPECT_EQ(rig.events.size(), 1u);
    EXPECT_TRUE(rig.monitor->health_confirmed_ok());

    daemon.on("/health/capture", DaemonReply{200, R"({"storage_full":true})"});
    rig.monitor->run_check();
    rig.monitor->run_check();
    daemon.on("/health/capture", DaemonReply{200, R"({})"});
    rig.monitor->run_check();
    ASSERT_EQ(rig.notices.size(), 2u);
    EXPECT_TRUE(rig.notices[0].starts_with("Your disk is full"));
    EXPECT_TRUE(rig.notices[1].starts_with("There's room on your disk again"));
}

// A request elsewhere that went unanswered has the loop check at once
// rather than at its next round, 30 s on; more of them within 15 s add no
// check, and neither does one while a problem is published (the loop then
// checks every 3 s anyway).
TEST(HealthMonitorCheck, AnUnansweredRequestElsewhereHasTheLoopCheckAtOnce) {
    FakeDaemon daemon{"t"};
    serve_healthy(daemon);
    Rig rig(daemon.port());
    auto checks = [&] { return daemon.requests_to("/ax-trusted").size(); };
    rig.monitor->start_loop(std::chrono::milliseconds(0));
    ASSERT_TRUE(testing::eventually([&] { return checks() == 1; }));
    rig.monitor->suspect();
    rig.monitor->suspect();
    ASSERT_TRUE(testing::eventually([&] { return checks() == 2; }, std::chrono::seconds(10)));
    // The second suspicion fell within 15 s of the first: no third check
    // (the next round is 30 s away).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(checks(), 2u);
    rig.advance(16s);
    rig.monitor->suspect();
    EXPECT_TRUE(testing::eventually([&] { return checks() == 3; }, std::chrono::seconds(10)));
    rig.monitor->stop_loop();
}

TEST(HealthMonitorCheck, TheDaemonsRepairNoticeIsShownOncePerRepair) {
    FakeDaemon daemon{"t"};
    serve_healthy(daemon);
    Rig rig(daemon.port());
    rig.monitor->run_check();
    EXPECT_TRUE(rig.notices.empty());
    const auto repaired = [&](const std::string& notice) {
        daemon.on("/health", DaemonReply{200, nlohmann::json{{"status", "ok"},
                                                             {"service", "tarnwick_d"},
                                                             {"repair", {{"notice", notice}, {"recovered_rows", 4000}}}}
                                                  .dump()});
    };
    repaired("Tarnwick found damage in its history file and rebuilt it. A copy is kept in /a.");
    rig.monitor->run_check();
    rig.monitor->run_check();
    repaired("Tarnwick found damage in its history file and rebuilt it. A copy is kept in /b.");
    rig.monitor->run_check();
    EXPECT_EQ(rig.notices, (std::vector<std::string>{
                               "Tarnwick found damage in its history file and rebuilt it. A copy is kept in /a.",
                               "Tarnwick found damage in its history file and rebuilt it. A copy is kept in /b."}));
    EXPECT_EQ(rig.events.size(), 1u) << "a repair leaves the daemon healthy";
}

TEST(HealthMonitorCheck, DownDaemonIsConfirmedRestartedWithinBudgetThenEscalated) {
    Rig rig(client::test::free_port());
    rig.monitor->run_check();  // first failure: confirming
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.events[0]["state"], "daemon-down");
    EXPECT_EQ(rig.events[0]["recovering"], true);
    EXPECT_TRUE(rig.notices.empty());
    for (int i = 0; i < 3; ++i) {  // three restarts within the budget
        rig.monitor->run_check();
        EXPECT_EQ(rig.monitor->snapshot_for_report()["restarts_in_window"], i + 1);
        rig.advance(21s);
    }
    EXPECT_TRUE(rig.notices.empty());
    rig.monitor->run_check();  // budget spent
    EXPECT_TRUE(rig.monitor->exhausted());
    ASSERT_EQ(rig.notices.size(), 1u);
    EXPECT_TRUE(rig.notices[0].starts_with("Tarnwick's background service stopped running"));
    EXPECT_EQ(rig.events.back()["exhausted"], true);
    ASSERT_EQ(rig.exceptions.size(), 1u);
    EXPECT_EQ(rig.exceptions[0].first, "daemon_down");
    EXPECT_EQ(rig.exceptions[0].second["state"], "DaemonDown");
    EXPECT_EQ(rig.exceptions[0].second["last_exit_code"], nullptr);
    EXPECT_EQ(rig.exceptions[0].second["port_bound"], false);
    bool exhausted_event = false;
    for (auto& [n, j] : rig.analytics) exhausted_event |= n == "health_recovery_exhausted";
    EXPECT_TRUE(exhausted_event);
    EXPECT_EQ(rig.titles.back(), "Tarnwick: background service not responding");
    // Still down: the give-up stays published, the notice is not repeated.
    rig.monitor->run_check();
    EXPECT_EQ(rig.notices.size(), 1u);
}

TEST(HealthMonitorCheck, DatabaseMarkerEscalatesAtOnceAndRecoveryIsReported) {
    Rig rig(client::test::free_port());
    std::ofstream(rig.tmp.path() / ".db-corrupt");
    std::ofstream(rig.tmp.path() / ".db-readonly");
    rig.monitor->run_check();
    EXPECT_EQ(rig.monitor->state(), HealthState::DaemonDownCorruptDb);
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.events[0]["exhausted"], true);
    ASSERT_EQ(rig.notices.size(), 1u);
    EXPECT_TRUE(rig.notices[0].starts_with("Tarnwick couldn't open its history file"));

    FakeDaemon daemon{"t"};
    serve_healthy(daemon);
    rig.port = daemon.port();
    rig.monitor->run_check();
    EXPECT_EQ(rig.monitor->state(), HealthState::Ok);
    EXPECT_EQ(rig.events.back()["state"], "ok");
    EXPECT_EQ(rig.analytics.back().first, "health_recovered");
    EXPECT_EQ(rig.analytics.back().second["previous_state"], "daemon-down-corrupt-db");
}

TEST(HealthMonitorCheck, ADaemonThatCouldNotStartOnAFullDiskIsNamedAsTheDisk) {
    Rig rig(client::test::free_port());
    std::ofstream(rig.tmp.path() / ".db-full");
    rig.monitor->run_check();
    rig.monitor->run_check();
    ASSERT_EQ(rig.notices.size(), 1u) << "told once";
    EXPECT_TRUE(rig.notices[0].starts_with("Your disk is full"));

    // Room again: the daemon starts and the user hears so.
    std::filesystem::remove(rig.tmp.path() / ".db-full");
    FakeDaemon daemon{"t"};
    serve_healthy(daemon);
    rig.port = daemon.port();
    rig.advance(21s);
    rig.monitor->run_check();
    ASSERT_EQ(rig.notices.size(), 2u);
    EXPECT_TRUE(rig.notices[1].starts_with("There's room on your disk again"));
}

TEST(HealthMonitorCheck, StartingDaemonWithoutProgressBecomesStuckAfterFourMinutes) {
    FakeDaemon daemon{"t"};
    daemon.on("/health", DaemonReply{200, R"({"status":"starting","service":"tarnwick_d","phase":"migrate"})"});
    Rig rig(daemon.port());
    rig.monitor->run_check();
    EXPECT_EQ(rig.events.back()["state"], "daemon-starting");
    EXPECT_EQ(rig.events.back()["recovering"], true);
    rig.advance(241s);
    rig.monitor->run_check();
    EXPECT_EQ(rig.events.back()["exhausted"], true);
    ASSERT_EQ(rig.notices.size(), 1u);
    EXPECT_TRUE(rig.notices[0].starts_with("Tarnwick is taking longer than usual"));
}

TEST(HealthMonitorCheck, RepeatedNoticeIsSuppressedForSixHours) {
    Rig rig(client::test::free_port());
    std::ofstream(rig.tmp.path() / ".db-io");
    rig.monitor->run_check();
    ASSERT_EQ(rig.notices.size(), 1u);
    rig.monitor->recheck_now();  // the focus re-check publishes the give-up again
    EXPECT_EQ(rig.notices.size(), 1u);
    rig.advance(21600s);
    rig.monitor->recheck_now();
    EXPECT_EQ(rig.notices.size(), 2u);
}

TEST(HealthMonitorCheck, AFocusGainRechecksOnceWhileAProblemIsPublishedAndNeverWhenAllIsWell) {
    FakeDaemon daemon{"t"};
    serve_healthy(daemon);
    auto rig = std::make_unique<Rig>(daemon.port());
    std::vector<std::function<void()>> handed;
    auto spawn = [&handed](std::function<void()> task) { handed.push_back(std::move(task)); };
    std::weak_ptr<HealthMonitor> weak = rig->monitor;
    // Before any check, and while the daemon is well: nothing.
    EXPECT_FALSE(recheck_on_focus(weak, spawn));
    rig->monitor->run_check();
    ASSERT_EQ(rig->events.size(), 1u);
    EXPECT_FALSE(recheck_on_focus(weak, spawn));
    EXPECT_TRUE(handed.empty());

    // The database's disk fails: a give-up is published.
    std::ofstream(rig->tmp.path() / ".db-io");
    rig->port = client::test::free_port();
    rig->monitor->run_check();
    ASSERT_EQ(rig->events.size(), 2u);
    EXPECT_EQ(rig->events.back()["exhausted"], true);
    // Each focus gain hands over one re-check, which checks once and
    // publishes the give-up again as new.
    EXPECT_TRUE(recheck_on_focus(weak, spawn));
    ASSERT_EQ(handed.size(), 1u);
    handed[0]();
    ASSERT_EQ(rig->events.size(), 3u);
    EXPECT_EQ(rig->events.back(), rig->events[1]);
    EXPECT_TRUE(recheck_on_focus(weak, spawn));
    EXPECT_TRUE(recheck_on_focus(weak, spawn));
    ASSERT_EQ(handed.size(), 3u);
    handed[1]();
    handed[2]();
    EXPECT_EQ(rig->events.size(), 5u);

    // The monitor gone: a gain hands nothing, and a task handed before runs nothing.
    EXPECT_TRUE(recheck_on_focus(weak, spawn));
    rig.reset();
    EXPECT_FALSE(recheck_on_focus(weak, spawn));
    ASSERT_EQ(handed.size(), 4u);
    handed[3]();
}

TEST(HealthMonitorCheck, RestartGraceSkipsChecks) {
    FakeDaemon daemon{"t"};
    serve_healthy(daemon);
    Rig rig(daemon.port());
    rig.monitor->note_restart();
    rig.monitor->run_check();
    EXPECT_TRUE(rig.events.empty());
    rig.advance(20s);
    rig.monitor->run_check();
    EXPECT_EQ(rig.events.size(), 1u);
}

TEST(HealthMonitorCheck, ARevokedPermissionIsAskedForOnceAndNotDuringOnboarding) {
    for (const bool onboarding : {true, false}) {
        SCOPED_TRACE(onboarding ? "during onboarding" : "after onboarding");
        FakeDaemon daemon{"t"};
        serve_healthy(daemon);
        daemon.on("/ax-trusted", DaemonReply{200, R"({"trusted":false,"working":false})"});
        daemon.on("/request-accessibility-permission", DaemonReply{200, R"({"trusted":false})"});
        Rig rig(daemon.port());
        rig.onboarding = onboarding;
        // A first denial waits a minute for a second, independent one.
        rig.monitor->run_check();
        EXPECT_TRUE(rig.events.empty());
        rig.advance(61s);
        rig.monitor->run_check();
        rig.advance(61s);
        rig.monitor->run_check();
        EXPECT_EQ(daemon.requests_to("/request-accessibility-permission").size(), onboarding ? 0u : 1u);
    }
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(wall_start().time_since_epoch()).count();
}

TEST(HealthMonitorCheck, CaptureThatStoppedWhileAttemptsGoOnIsStuck) {
    struct Case {
        const char* name;
        std::int64_t last_capture_ago, last_attempt_ago, attempts;
        const char* state;
    } cases[] = {
        {"no capture for ten minutes while it keeps trying", 700, 10, 10, "capture-stuck"},
        {"a recent capture", 100, 10, 10, "ok"},
        {"too few attempts to judge", 700, 10, 5, "ok"},
        {"no attempt lately (the user is away)", 700, 300, 10, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon daemon{"t"};
        serve_healthy(daemon);
        const auto now = unix_now();
        daemon.on("/health/capture", DaemonReply{200, nlohmann::json{{"storage_full", false},
                                                                     {"last_real_capture_at", now - c.last_capture_ago},
                                                                     {"last_attempt_at", now - c.last_attempt_ago},
                                                                     {"total_attempts", c.attempts}}
                                                          .dump()});
        Rig rig(daemon.port());
        rig.monitor->run_check();
        ASSERT_EQ(rig.events.size(), 1u);
        EXPECT_EQ(rig.events[0]["state"], c.state);
    }
}

// What the permission and capture reads of a ready daemon come to, read
// over two checks a minute apart (a denial is published only once it has
// lasted a minute): the state last published, or nothing.
TEST(HealthMonitorCheck, ThePermissionAndCaptureReadsDecideTheState) {
    struct Case {
        const char* name;
        const char* ax;
        std::int64_t last_capture_ago, last_attempt_ago, attempts;
        const char* state;
    } cases[] = {
        {"untrusted from a daemon 59 s old: inconclusive", R"({"trusted":false,"uptime_s":59})", 5, 5, 1, ""},
        {"untrusted from a daemon 60 s old", R"({"trusted":false,"uptime_s":60})", 5, 5, 1, "permission-revoked"},
        {"untrusted, no uptime", R"({"trusted":false})", 5, 5, 1, "permission-revoked"},
        {"not working but under control", R"({"trusted":true,"working":false,"control":true})", 600, 5, 1, "ok"},
        {"not working, captured 59 s ago", R"({"trusted":true,"working":false})", 59, 5, 1, "ok"},
        {"not working, captured 60 s ago", R"({"trusted":true,"working":false,"control":false})", 60, 5, 1, "stale-grant"},
        {"stuck: 6 attempts, 601 s, last attempt 120 s ago", R"({"trusted":true})", 601, 120, 6, "capture-stuck"},
        {"600 s is not stuck", R"({"trusted":true})", 600, 120, 6, "ok"},
        {"a last attempt 121 s ago is not stuck", R"({"trusted":true})", 601, 121, 6, "ok"},
        {"5 attempts are not stuck", R"({"trusted":true})", 601, 120, 5, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon daemon{"t"};
        serve_healthy(daemon);
        daemon.on("/ax-trusted", DaemonReply{200, c.ax});
        daemon.on("/request-accessibility-permission", DaemonReply{200, R"({"trusted":false})"});
        const auto now = unix_now();
        daemon.on("/health/capture", DaemonReply{200, nlohmann::json{{"storage_full", false},
                                                                     {"last_real_capture_at", now - c.last_capture_ago},
                                                                     {"last_attempt_at", now - c.last_attempt_ago},
                                                                     {"total_attempts", c.attempts}}
                                                          .dump()});
        Rig rig(daemon.port());
        rig.monitor->run_check();
        rig.advance(61s);
        rig.monitor->run_check();
        EXPECT_EQ(rig.events.empty() ? std::string() : rig.events.back()["state"].get<std::string>(), c.state);
    }
}

// Right after a published denial, the daemon's stale flag lags one check:
// that check is taken as recovered, the next one as a stale grant.
TEST(HealthMonitorCheck, OneStaleGrantJustAfterADenialCountsAsRecovered) {
    FakeDaemon daemon{"t"};
    serve_healthy(daemon);
    daemon.on("/ax-trusted", DaemonReply{200, R"({"trusted":false})"});
    daemon.on("/request-accessibility-permission", DaemonReply{200, R"({"trusted":false})"});
    Rig rig(daemon.port());
    rig.monitor->run_check();
    rig.advance(61s);
    rig.monitor->run_check();
    ASSERT_FALSE(rig.events.empty());
    ASSERT_EQ(rig.events.back()["state"], "permission-revoked");
    daemon.on("/ax-trusted", DaemonReply{200, R"({"trusted":true,"working":false})"});
    rig.monitor->run_check();
    EXPECT_EQ(rig.events.back()["state"], "ok");
    ASSERT_FALSE(rig.analytics.empty());
    EXPECT_EQ(rig.analytics.back(),
              (std::pair<std::string, nlohmann::json>{"health_recovered", {{"previous_state", "permission-revoked"}}}));
    rig.monitor->run_check();
    EXPECT_EQ(rig.events.back()["state"], "stale-grant");
}

// After the silent restart for a stale grant at time S, a working daemon
// whose 20 or more attempts brought no real capture since S still has the
// stale grant, now given up on; with 19 attempts the stuck rule is asked.
TEST(HealthMonitorCheck, NoCaptureSinceTheSilentRestartIsStillAStaleGrant) {
    for (const int attempts : {20, 19}) {
        SCOPED_TRACE(attempts);
        FakeDaemon daemon{"t"};
        serve_healthy(daemon);
        daemon.on("/ax-trusted", DaemonReply{200, R"({"trusted":true,"working":false})"});
        Rig rig(daemon.port());
        rig.monitor->run_check();  // the silent restart
        ASSERT_EQ(rig.events.size(), 1u);
        ASSERT_EQ(rig.events[0]["recovering"], true);
        const auto now = unix_now();
        daemon.on("/ax-trusted", DaemonReply{200, R"({"trusted":true,"working":true})"});
        daemon.on("/health/capture", DaemonReply{200, nlohmann::json{{"storage_full", false},
                                                                     {"last_real_capture_at", now - 700},
                                                                     {"last_attempt_at", now - 5},
                                                                     {"total_attempts", attempts}}
                                                          .dump()});
        rig.advance(21s);
        rig.monitor->run_check();
        ASSERT_EQ(rig.events.size(), 2u);
        EXPECT_EQ(rig.events[1]["state"], attempts == 20 ? "stale-grant" : "capture-stuck");
        EXPECT_EQ(rig.events[1]["exhausted"], attempts == 20);
    }
}

TEST(HealthMonitorCheck, AGrantThatStoppedWorkingIsRetriedOnceThenShown) {
    FakeDaemon daemon{"t"};
    serve_healthy(daemon);
    daemon.on("/ax-trusted", DaemonReply{200, R"({"trusted":true,"working":false})"});
    Rig rig(daemon.port());
    rig.monitor->run_check();
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.events[0]["state"], "stale-grant");
    EXPECT_EQ(rig.events[0]["recovering"], true) << "the first time, a silent restart is tried";
    EXPECT_EQ(rig.events[0]["exhausted"], false);
    rig.advance(21s);  // past the restart's grace
    rig.monitor->run_check();
    ASSERT_FALSE(rig.events.empty());
    EXPECT_EQ(rig.events.back()["state"], "stale-grant");
    EXPECT_EQ(rig.events.back()["exhausted"], true) << "a second time, the user is told";
}

TEST(HealthMonitorCheck, AWakeFromSleepStartsTheChecksAfresh) {
    FakeDaemon daemon{"t"};
    serve_healthy(daemon);
    Rig rig(daemon.port());
    rig.monitor->run_check();
    ASSERT_EQ(rig.events.size(), 1u);
    // The machine slept: the wall clock jumped while no check ran.
    daemon.on("/ax-trusted", DaemonReply{200, R"({"trusted":true,"working":false})"});
    rig.wall_skew += std::chrono::minutes(10);
    rig.monitor->run_check();
    EXPECT_EQ(rig.events.size(), 1u) << "the tick after a wake only resets";
    rig.monitor->run_check();
    EXPECT_EQ(rig.events.size(), 1u) << "then the 20 s grace of a fresh start";
    rig.advance(21s);
    rig.monitor->run_check();
    ASSERT_EQ(rig.events.size(), 2u);
    EXPECT_EQ(rig.events[1]["state"], "stale-grant");
}

}  // namespace
}  // namespace tarnwick::gui::health

// The wired daemon side against the real daemon: the supervisor starts it,
// a health check publishes "ok", and a command reaches it.
#include "gui/handlers/daemon_services.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/account/listener_proof.h"
#include "core/settings/config.h"
#include "gui/settings/source.h"
#include "testing/fake_daemon.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

#include "gui/client/health.h"
#include "gui/shell/analytics_capture.h"
#include "gui/handlers/test_host.h"
#include "gui/sidecar/test_home.h"
#include "testing/daemon_process.h"
#include "testing/fake_analytics.h"
#include "gui/client/test_clients.h"

namespace tarnwick::gui::handlers {
namespace {

using tarnwick::testing::eventually;

TEST(DaemonServices, WiredSupervisorHealthAndCommands) {
    sidecar::test::TestHome home;
    test::RecordingHost host;
    std::vector<std::string> titles;
    std::mutex m;
    DaemonServicesOptions o{&host,
                            [&](const std::string& t) {
                                std::lock_guard l(m);
                                titles.push_back(t);
                            },
                            sidecar::test::kDaemonProgram,
                            {}};
    o.daemons = client::test::daemon_clients();
    auto s = start_daemon_services(std::move(o));
    ASSERT_TRUE(s);
    CommandTable table;
    register_all(table, *s);
    ASSERT_TRUE(eventually([&] {
        auto c = client::client_for_port(home.port);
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

// The health loop's calls, check after check, have the listener prove itself
// once while one socket serves the port; a daemon on another port (the
// supervisor moved it) proves itself there, once, and a call never reaches
// a listener that did not prove to know the token.
TEST(DaemonServices, TheHealthLoopsCallsHaveTheListenerProveItselfOncePerSocket) {
    namespace fs = std::filesystem;
    tarnwick::testing::TempDir tmp;
    tarnwick::testing::ScopedEnv env;
    env.set("HOME", tmp.path().string());
    fs::create_directories(tmp.path() / ".tarnwick");
    const auto config_file = tmp.path() / ".tarnwick" / "config.toml";
    const auto token_file = tmp.path() / ".tarnwick" / "api-token";
    std::ofstream(token_file) << "token-one\n";
    tarnwick::testing::FakeDaemon daemon("token-one"), moved("token-one"), stranger("another-token");
    for (auto* d : {&daemon, &moved, &stranger}) d->on_unmatched(tarnwick::testing::DaemonReply{200, "{}"});
    if (!listener_proof::listener_socket(daemon.port()))
        GTEST_SKIP() << "the kernel's socket report cannot be asked here";
    const auto set_port = [&](std::uint16_t p) {
        auto c = config::Config::defaults();
        c.mcp_port = p;
        ASSERT_TRUE(config::save_at(c, config_file));
    };
    auto source = std::make_shared<settings::SettingsSource>(config_file, tmp.path() / "legacy.toml");
    auto clients = std::make_shared<client::DaemonClients>(std::make_shared<client::DaemonPort>(), source->reader(),
                                                           token_file);
    const auto build = health_clients(clients);
    constexpr api::Route route{api::Method::get, "/x"};
    // Three checks of two calls each.
    const auto checks = [&](std::uint16_t port) {
        std::vector<bool> answered;
        for (int i = 0; i < 6; ++i) {
            auto c = build(port);
            answered.push_back(c && c->get_json(route).has_value());
        }
        return answered;
    };
    const auto asked = [](const tarnwick::testing::FakeDaemon& d) {
        return std::pair{d.requests_to("/health").size(), d.requests_to("/x").size()};
    };
    set_port(daemon.port());
    EXPECT_EQ(checks(daemon.port()), std::vector<bool>(6, true));
    EXPECT_EQ(asked(daemon), std::pair(std::size_t{1}, std::size_t{6}));
    set_port(moved.port());
    EXPECT_EQ(checks(moved.port()), std::vector<bool>(6, true));
    EXPECT_EQ(asked(moved), std::pair(std::size_t{1}, std::size_t{6}));
    EXPECT_EQ(asked(daemon), std::pair(std::size_t{1}, std::size_t{6}));
    // A listener that does not know the token gets no call, and is asked to
    // prove itself at every one.
    set_port(stranger.port());
    EXPECT_EQ(checks(stranger.port()), std::vector<bool>(6, false));
    EXPECT_EQ(asked(stranger).second, 0u);
    EXPECT_EQ(asked(stranger).first, 6u);
}

// A healthy check every 30 s asks the daemon four things (its health, the
// capture's health, the permission, the capture pause) and nothing twice:
// the daemon proves itself once, and every call after the proof, check
// after check, goes over the one connection the client keeps open. The
// pause sync is done when the check returns, on the check's own thread.
TEST(DaemonServices, AHealthyCheckAsksEachThingOnceOverTheOneKeptConnection) {
    namespace fs = std::filesystem;
    tarnwick::testing::TempDir tmp;
    tarnwick::testing::ScopedEnv env;
    env.set("HOME", tmp.path().string());
    fs::create_directories(tmp.path() / ".tarnwick");
    const auto config_file = tmp.path() / ".tarnwick" / "config.toml";
    const auto token_file = tmp.path() / ".tarnwick" / "api-token";
    std::ofstream(token_file) << "token-one\n";
    tarnwick::testing::FakeDaemon daemon("token-one");
    if (!listener_proof::listener_socket(daemon.port()))
        GTEST_SKIP() << "the kernel's socket report cannot be asked here";
    daemon.keep_alive(true);
    daemon.on("/ax-trusted", tarnwick::testing::DaemonReply{200, R"({"trusted":true,"working":true})"});
    daemon.on("/health/capture", tarnwick::testing::DaemonReply{200, R"({"storage_full":false})"});
    daemon.on("/capture/status", tarnwick::testing::DaemonReply{200, R"({"paused":false,"paused_until":null})"});
    auto c = config::Config::defaults();
    c.mcp_port = daemon.port();
    ASSERT_TRUE(config::save_at(c, config_file));
    auto source = std::make_shared<settings::SettingsSource>(config_file, tmp.path() / "legacy.toml");
    auto clients = std::make_shared<client::DaemonClients>(std::make_shared<client::DaemonPort>(), source->reader(),
                                                           token_file);
    test::RecordingHost host;
    const auto proof = std::make_shared<listener_proof::KeptProof>();
    health::HealthHooks hh;
    hh.settings = source->reader();
    hh.build_client = health_clients(clients, proof);
    hh.sync_capture_pause = capture_pause_sync(&host, clients, proof);
    auto monitor = health::HealthMonitor::create(std::move(hh));
    const auto pauses = [&] {
        std::lock_guard l(host.m);
        return host.pauses.size();
    };
    for (std::size_t i = 1; i <= 3; ++i) {
        monitor->run_check();
        EXPECT_EQ(monitor->state(), health::HealthState::Ok);
        EXPECT_EQ(pauses(), i) << "the pause sync of check " << i << " is done when the check returns";
    }
    for (const char* path : {"/health", "/health/capture", "/ax-trusted", "/capture/status"})
        EXPECT_EQ(daemon.requests_to(path).size(), 3u) << path;
    const auto all = daemon.requests();
    EXPECT_EQ(all.size(), 12u);
    std::set<std::uint64_t> proofs, others;
    for (const auto& r : all) (r.header("x-tarnwick-challenge") ? proofs : others).insert(r.connection);
    EXPECT_EQ(proofs.size(), 1u) << "the daemon proves itself once";
    EXPECT_EQ(others.size(), 1u) << "every other call on one connection";
}

// The analytics service is down while the daemon crash-loops and the health
// loop finds it down: the supervisor's failure report and the health event
// wait in the outbox and reach the service once it is back.
TEST(DaemonServices, FailureReportsAndHealthEventsReachTheAnalyticsService) {
    sidecar::test::TestHome home;
    tarnwick::testing::FakeAnalytics service;
    service.go_down();
    analytics::CaptureOptions ao;
    const auto base = service.base();
    ao.settings = [base] { return std::optional<analytics::AnalyticsSettings>(analytics::AnalyticsSettings{"phc_k", base, ""}); };
    ao.data_dir = [&] { return home.data(); };
    ao.distinct_id = [] { return std::string("anon-test"); };
    ao.app_version = "0.1.69";
    auto a = std::make_shared<analytics::Analytics>(ao);

    const auto crashing = home.tmp.path() / "tarnwick_d";
    std::ofstream(crashing) << "#!/bin/sh\necho 'Error: opening the database: disk I/O error' >&2\nexit 1\n";
    std::filesystem::permissions(crashing, std::filesystem::perms::owner_all);
    test::RecordingHost host;
    DaemonServicesOptions o;
    o.host = &host;
    o.daemon_program = crashing;
    o.analytics = analytics::capture_function(a);
    o.daemons = client::test::daemon_clients();
    auto s = start_daemon_services(std::move(o));
    ASSERT_TRUE(s);
    ASSERT_TRUE(eventually([&] { return s->supervisor->status().phase == sidecar::Phase::CrashLoopHold; },
                           std::chrono::seconds(60)));
    s->health->run_check();
    EXPECT_NE(s->health->state(), health::HealthState::Ok);
    ASSERT_TRUE(a->wait_idle(std::chrono::seconds(20)));
    EXPECT_TRUE(service.requests().empty());
    const auto kept = std::filesystem::path(home.data()) / "telemetry-outbox.jsonl";
    ASSERT_TRUE(std::filesystem::exists(kept));

    // Back: the next event through starts the replay of what was kept.
    service.come_back();
    a->capture("probe", nlohmann::json::object());
    auto find = [&](const std::string& event) -> std::optional<nlohmann::json> {
        for (const auto& b : service.bodies_to("/capture/"))
            if (b.is_object() && b["event"] == event) return b;
        return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return find("$exception") && find("health_problem_detected"); }));
    ASSERT_TRUE(a->wait_idle(std::chrono::seconds(20)));
    auto failure = *find("$exception");
    EXPECT_EQ(failure["properties"]["$exception_type"], "daemon_supervisor");
    EXPECT_EQ(failure["properties"]["reason"], "daemon_crash_loop");
    EXPECT_EQ(failure["properties"]["message"], "daemon supervisor: daemon_crash_loop");
    EXPECT_EQ(failure["properties"]["telemetry_queued"], true);
    EXPECT_EQ(failure["api_key"], "phc_k");
    EXPECT_EQ(failure["distinct_id"], "anon-test");
    auto health_event = *find("health_problem_detected");
    EXPECT_TRUE(health_event["properties"]["state"].get<std::string>().starts_with("daemon-"));
    EXPECT_FALSE(std::filesystem::exists(kept));
    s->shutdown();
    a->stop();
}

}  // namespace
}  // namespace tarnwick::gui::handlers

#include "gui/account/registration_nudge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "testing/fake_daemon.h"
#include "testing/loopback.h"

namespace tarnwick::gui::account {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeDaemon;

// The daemon's answers to the registration, in turn: how many requests the
// nudge makes before it stops.
TEST(RegistrationNudge, RetriesAFailedRegistrationUpToThreeTimes) {
    struct Case {
        const char* what;
        std::vector<int> statuses;
        int requests;
    } cases[] = {
        {"registered at once", {200}, 1},
        {"registered at the second try", {500, 200}, 2},
        {"registered at the third try", {503, 500, 200}, 3},
        {"never registered", {500, 500, 500, 500}, 3},
    };
    for (const auto& c : cases) {
        FakeDaemon daemon("tok");
        std::atomic<std::size_t> n{0};
        daemon.on("/mcp/register", [&](const tarnwick::testing::DaemonRequest&) {
            const auto i = n++;
            const int status = c.statuses[std::min(i, c.statuses.size() - 1)];
            return DaemonReply{status, status == 200 ? "{}" : R"({"error":"not now"})"};
        });
        auto made = nudge_registration([&] { return client::build_client_with_token(daemon.port(), "tok"); },
                                       std::stop_token(), {1ms, 5s});
        EXPECT_EQ(made, c.requests) << c.what;
        EXPECT_EQ(daemon.requests_to("/mcp/register").size(), static_cast<std::size_t>(c.requests)) << c.what;
    }
}

TEST(RegistrationNudge, NoDaemonClientOrAStopEndsItWithoutARequest) {
    FakeDaemon daemon("tok");
    daemon.on("/mcp/register", DaemonReply{500, "{}"});
    EXPECT_EQ(nudge_registration([] { return client::ClientResult<client::McpClient>(
                                         std::unexpected(client::ClientError::plain("no token"))); },
                                 std::stop_token()),
              0);
    std::stop_source stop;
    stop.request_stop();
    // The first attempt is made; the pause before the second sees the stop.
    EXPECT_EQ(nudge_registration([&] { return client::build_client_with_token(daemon.port(), "tok"); },
                                 stop.get_token(), {10s, 5s}),
              1);
    EXPECT_EQ(daemon.requests_to("/mcp/register").size(), 1u);
}

// After the consent the daemon may be away for a while (cold start or
// restart on a loaded machine), then starting, then failing the request:
// the program asks until it took the request, once it did, and no more.
TEST(RegistrationAfterConsent, AsksUntilTheDaemonTookItHoweverLongItWasAway) {
    struct Case {
        const char* what;
        int unreachable;  // daemon clients made before one reaches the daemon
        int starting;     // health reads that say the daemon is starting
        std::vector<int> statuses;
        bool taken;
        std::size_t requests;
    } cases[] = {
        {"taken at once", 0, 0, {200}, true, 1},
        {"away for more asks than the sign-in nudge makes", 4, 0, {200}, true, 1},
        {"starting, then failing twice", 0, 3, {500, 503, 200}, true, 3},
        {"away, starting and failing", 3, 2, {500, 200}, true, 2},
    };
    for (const auto& c : cases) {
        FakeDaemon daemon("tok");
        const std::uint16_t away = tarnwick::testing::reserved_loopback_port();
        std::atomic<int> made{0}, health{0};
        std::atomic<std::size_t> asked{0};
        daemon.on("/health", [&](const tarnwick::testing::DaemonRequest&) {
            return health++ < c.starting
                       ? DaemonReply{200, R"({"service":"tarnwick_d","status":"starting","version":"test"})"}
                       : DaemonReply{200, R"({"service":"tarnwick_d","status":"ok","version":"test"})"};
        });
        daemon.on("/mcp/register", [&](const tarnwick::testing::DaemonRequest&) {
            const auto i = asked++;
            const int status = c.statuses[std::min(i, c.statuses.size() - 1)];
            return DaemonReply{status, status == 200 ? "{}" : R"({"error":"not now"})"};
        });
        const auto client = [&] {
            return client::build_client_with_token(made++ < c.unreachable ? away : daemon.port(), "tok");
        };
        EXPECT_EQ(register_after_consent(client, std::stop_token(), {1ms, std::chrono::minutes(2)}), c.taken) << c.what;
        EXPECT_EQ(daemon.requests_to("/mcp/register").size(), c.requests) << c.what;
        if (c.unreachable > 3) {
            // The sign-in nudge's three attempts end before such a daemon is back.
            made = 0;
            daemon.clear_requests();
            EXPECT_EQ(nudge_registration(client, std::stop_token(), {1ms, 5s}), 0) << c.what;
            EXPECT_TRUE(daemon.requests_to("/mcp/register").empty()) << c.what;
        }
    }
}

TEST(RegistrationAfterConsent, ADaemonThatNeverComesOrAStopEndsItUntaken) {
    const std::uint16_t away = tarnwick::testing::reserved_loopback_port();
    EXPECT_FALSE(register_after_consent([&] { return client::build_client_with_token(away, "tok"); }, std::stop_token(),
                                        {1ms, 300ms}));
    FakeDaemon daemon("tok");
    daemon.on("/mcp/register", DaemonReply{500, "{}"});
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(register_after_consent([&] { return client::build_client_with_token(daemon.port(), "tok"); },
                                        stop.get_token()));
    EXPECT_TRUE(daemon.requests_to("/mcp/register").empty());
}

}  // namespace
}  // namespace tarnwick::gui::account

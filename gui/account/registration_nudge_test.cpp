#include "gui/account/registration_nudge.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/fake_daemon.h"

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

}  // namespace
}  // namespace tarnwick::gui::account

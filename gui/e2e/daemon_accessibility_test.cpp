// The harness's read of the daemon's accessibility state: the answer, none
// for a daemon that cannot be asked, and none for an answer that comes late.
#include "gui/e2e/daemon_accessibility.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/settings/config.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::e2e {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::DaemonReply;

TEST(HarnessAccessibility, TheAnswerOrNoneWhenTheDaemonCannotBeAskedOrAnswersLate) {
    struct Case {
        const char* what;
        DaemonReply reply;
        bool token;
        std::chrono::milliseconds limit;
        std::optional<nlohmann::json> expected;
    } cases[] = {
        {"an answer", {200, R"({"trusted":true,"working":false})"}, true, 1h,
         nlohmann::json{{"trusted", true}, {"working", false}}},
        {"no api-token", {200, R"({"trusted":true})"}, false, 1h, std::nullopt},
        {"an answer without the flag", {200, R"({"working":true})"}, true, 1h, std::nullopt},
        {"an answer that comes late", {200, R"({"trusted":true})", "application/json", false, 500ms}, true, 0ms,
         std::nullopt},
    };
    for (const auto& c : cases) {
        tarnwick::testing::TempDir dir;
        tarnwick::testing::FakeDaemon daemon("tok");
        daemon.on("/ax-trusted", c.reply);
        const auto token_file = dir.path() / "api-token";
        if (c.token) std::ofstream(token_file) << "tok\n";
        auto cfg = config::Config::defaults();
        cfg.mcp_port = daemon.port();
        auto daemons = std::make_shared<const client::DaemonClients>(
            std::make_shared<client::DaemonPort>(), [cfg] { return Result<config::Config>(cfg); }, token_file);
        Workers workers("daemon-accessibility-test");
        EXPECT_EQ(daemon_accessibility(workers, daemons, c.limit), c.expected) << c.what;
        workers.stop_and_join();
    }
}

TEST(HarnessAccessibility, NoneOnceTheProgramStops) {
    tarnwick::testing::FakeDaemon daemon("tok");
    Workers workers("daemon-accessibility-test");
    workers.stop_and_join();
    auto cfg = config::Config::defaults();
    cfg.mcp_port = daemon.port();
    auto daemons = std::make_shared<const client::DaemonClients>(
        std::make_shared<client::DaemonPort>(), [cfg] { return Result<config::Config>(cfg); });
    EXPECT_EQ(daemon_accessibility(workers, daemons, 1h), std::nullopt);
    EXPECT_TRUE(daemon.requests_to("/ax-trusted").empty());
}

}  // namespace
}  // namespace tarnwick::gui::e2e

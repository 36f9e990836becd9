#include "gui/rewrite/recovery_loop.h"

#include <gtest/gtest.h>

#include <fstream>

#include "gui/rewrite/succession_records.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::rewrite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void leave_series(const fs::path& dir, const std::string& name) {
    PersistedAttempt a;
    a.input = "draft";
    a.output = "One.";
    a.delivered_at = 1767225600;
    PersistedSuccession s;
    s.app = "Notes";
    s.surface = "Notes";
    s.rule_label = "Notes — Message";
    s.field_key = "k";
    s.attempts = {a};
    std::ofstream(dir / name) << encode_succession(s);
}

// How many looks find the daemon not ready before it is: the passes that
// run, and whether the file is taken.
TEST(SuccessionRecoveryLoop, PassesRunOnlyAgainstAReadyDaemon) {
    struct Case {
        int unready_looks;
        int passes;
        bool taken;
    } cases[] = {{0, 1, true}, {3, 1, true}, {10, 0, false}};
    for (const auto& c : cases) {
        tarnwick::testing::TempDir dir;
        tarnwick::testing::FakeDaemon daemon("tok");
        daemon.on("/inline-rewrite/record-output",
                  tarnwick::testing::DaemonReply{200, R"({"ok":true,"output_id":1,"output_created_at":5})"});
        leave_series(dir.path(), "pending-succession.recovery-1.json");
        RecoveryDeps d;
        d.daemon = [&]() -> std::optional<client::McpClient> {
            auto cl = client::build_client_with_token(daemon.port(), "tok");
            return cl ? std::optional(*cl) : std::nullopt;
        };
        d.start_learner = [](PersistedSuccession) {};
        int looks = 0;
        const auto ready = [&] { return looks++ >= c.unready_looks; };
        EXPECT_EQ(run_succession_recovery(dir.path(), d, ready, std::stop_token(), {0ms, 1ms, 5}), c.passes)
            << c.unready_looks;
        EXPECT_EQ(list_succession_recovery_files(dir.path()).empty(), c.taken) << c.unready_looks;
        EXPECT_EQ(daemon.requests_to("/inline-rewrite/record-output").size(), c.taken ? 1u : 0u) << c.unready_looks;
    }
}

TEST(SuccessionRecoveryLoop, NothingToRecoverOrAStopEndsIt) {
    tarnwick::testing::TempDir dir;
    RecoveryDeps d;
    int asked = 0;
    const auto ready = [&] {
        ++asked;
        return true;
    };
    EXPECT_EQ(run_succession_recovery(dir.path(), d, ready, std::stop_token(), {0ms, 1ms, 5}), 0);
    EXPECT_EQ(asked, 0) << "no file: the daemon is not asked";
    leave_series(dir.path(), "pending-succession.recovery-1.json");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(run_succession_recovery(dir.path(), d, ready, stop.get_token(), {10s, 10s, 5}), 0);
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(list_succession_recovery_files(dir.path()).empty());
}

}  // namespace
}  // namespace tarnwick::gui::rewrite

// The look at the pause when a timed pause ends, and a newer pause
// replacing it.
#include "gui/handlers/pause_recheck.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace tarnwick::gui::handlers {
namespace {

using namespace std::chrono_literals;

// Waits stand still until the test lets the time pass.
struct HeldTime {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::chrono::milliseconds> waits;
    bool passed = false;
    PauseRecheck::Sleep sleep() {
        return [this](const std::stop_token&, std::chrono::milliseconds d) {
            std::unique_lock l(m);
            waits.push_back(d);
            cv.notify_all();
            (void)cv.wait_for(l, ::tarnwick::testing::kDaemonPatience, [this] { return passed; });
            return true;
        };
    }
    void until_waiting(std::size_t n) {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, ::tarnwick::testing::kDaemonPatience, [&] { return waits.size() >= n; }));
    }
    void pass() {
        std::lock_guard l(m);
        passed = true;
        cv.notify_all();
    }
};

TEST(PauseRecheck, TheDaemonIsAskedAgainAfterThePauseOnlyForTheLatestPause) {
    Workers workers("pause-recheck-test");
    HeldTime time;
    std::atomic<int> asked{0};
    PauseRecheck recheck(workers, [&] { ++asked; }, time.sleep());
    recheck.schedule(300s);
    time.until_waiting(1);
    recheck.schedule(60s);  // a new pause before the first one ended
    time.until_waiting(2);
    time.pass();
    workers.stop_and_join();
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(time.waits, (std::vector<std::chrono::milliseconds>{302s, 62s}));
}

TEST(PauseRecheck, AShutDownDuringThePauseAsksNothing) {
    Workers workers("pause-recheck-test");
    std::atomic<int> asked{0};
    PauseRecheck recheck(workers, [&] { ++asked; });
    recheck.schedule(3600s);
    workers.stop_and_join();
    EXPECT_EQ(asked.load(), 0);
}

}  // namespace
}  // namespace tarnwick::gui::handlers

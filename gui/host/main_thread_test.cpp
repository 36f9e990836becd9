// Work queued for the main thread, and turning its loop until a shut-down's
// threads have let go.
#include "gui/host/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnwick::gui {
namespace {

using namespace std::chrono_literals;

TEST(MainThread, TurnsTheLoopUntilTheWorkQueuedFromAnotherThreadHasRun) {
    // A thread that waits for the main thread's answer before it lets go,
    // as a window call of a stopping service does.
    std::atomic<bool> answered{false}, let_go{false};
    std::thread worker([&] {
        run_on_main([&] { answered = true; });
        for (const auto until = std::chrono::steady_clock::now() + 60s; !answered && std::chrono::steady_clock::now() < until;)
            std::this_thread::yield();
        let_go = true;
    });
    EXPECT_TRUE(turn_main_until([&] { return let_go.load(); }, 1h));
    worker.join();
    // Nothing to wait for: no turn at all is needed.
    EXPECT_TRUE(turn_main_until([] { return true; }, 0ms));
    // What never comes is given up once the limit has passed.
    EXPECT_FALSE(turn_main_until([] { return false; }, 0ms));
}

}  // namespace
}  // namespace tarnwick::gui

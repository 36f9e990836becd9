// Work queued for the main thread, and turning its loop until a shut-down's
// threads have let go.
#include "gui/host/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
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

TEST(MainThread, AStopOfTheRunsJobsAnswersTheOneWaitingForTheMainThread) {
    // A job that asks the main thread something and waits for the answer,
    // as one asking whether a window shows does, at the moment the main
    // thread stops the jobs: it gets its answer and ends, and the stop with it.
    Workers workers("test");
    std::atomic<bool> asking{false};
    std::atomic<int> answer{0};
    ASSERT_TRUE(workers.spawn("asks the main thread", [&](std::stop_token) {
        auto got = std::make_shared<std::promise<int>>();
        auto f = got->get_future();
        asking = true;
        run_on_main([got] { got->set_value(7); });
        answer = f.get();
    }));
    while (!asking) std::this_thread::yield();
    stop_and_join_answering(workers, 1h);
    EXPECT_EQ(answer.load(), 7);
    EXPECT_EQ(workers.running(), 0u);
    // A job that heeds only its token ends at the stop as before.
    Workers quiet("test");
    ASSERT_TRUE(quiet.spawn("sleeps", [](std::stop_token st) { (void)sleep_unless_stopped(st, 1h); }));
    stop_and_join_answering(quiet, 1h);
    EXPECT_EQ(quiet.running(), 0u);
}

// During the quit, a thread waiting for the main thread's answer while the
// main thread waits for that thread (a join, as the quit's steps do) gives up
// after the quit's patience: the join ends, and the work it queued never
// runs, since what it captured went with its caller. Before the quit the same
// wait lasts until the main thread answers.
TEST(MainThread, AWaitForTheMainThreadGivesUpDuringTheQuitAndItsWorkNeverRuns) {
    {
        std::atomic<int> ran{0};
        int got = 0;
        const auto started = std::chrono::steady_clock::now();
        {
            const MainThreadQuit quit(200ms);
            std::thread asker([&] { got = wait_on_main([&ran] { return ++ran; }, -1); });
            asker.join();  // the main thread does not turn its loop meanwhile
        }
        EXPECT_EQ(got, -1);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        // Its work comes up when the loop turns again, and is dropped.
        (void)turn_main_until([] { return false; }, 200ms);
        EXPECT_EQ(ran.load(), 0);
    }
    {
        // Answered in time during the quit, and before it however late.
        int got = 0;
        std::atomic<bool> done{false};
        std::thread asker([&] {
            got = wait_on_main([] { return 7; }, -1);
            done = true;
        });
        std::this_thread::sleep_for(300ms);  // longer than any patience above
        EXPECT_FALSE(done.load());
        EXPECT_TRUE(turn_main_until([&] { return done.load(); }, 1h));
        asker.join();
        EXPECT_EQ(got, 7);
        const MainThreadQuit quit(1h);
        std::atomic<int> quick_got{0};
        std::thread quick([&] { quick_got = wait_on_main([] { return 8; }, -1); });
        (void)turn_main_until([&] { return quick_got.load() == 8; }, 1h);
        quick.join();
        EXPECT_EQ(quick_got.load(), 8);
    }
}

}  // namespace
}  // namespace tarnwick::gui

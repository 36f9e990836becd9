#include "base/workers.h"

#include <gtest/gtest.h>

#include "testing/eventually.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <pthread.h>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Workers, StopWakesSleepingLoopsInsteadOfLettingThemSleepOn) {
    std::atomic<int> passes{0};
    std::atomic<int> ended{0};
    auto before = Clock::now();
    {
        Workers w("test");
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(w.spawn("loop", [&](std::stop_token st) {
                do {
                    ++passes;
                } while (sleep_unless_stopped(st, std::chrono::hours(1)));
                ++ended;
            }));
        ASSERT_TRUE(tarnwick::testing::eventually([&] { return passes >= 3; }, 30s));
        EXPECT_EQ(w.running(), 3u);
        before = Clock::now();
        w.stop_and_join();
        EXPECT_EQ(w.running(), 0u);
    }
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(passes, 3);  // each loop ran once, then woke for the stop, not the hour
    EXPECT_LT(Clock::now() - before, tarnwick::testing::kDaemonPatience);  // not the hour, however busy the machine
}

TEST(Workers, EachJobRunsOnAThreadNamedAfterIt) {
    std::promise<std::string> short_name, long_name;
    Workers w("test");
    auto name_of_this_thread = [] {
        char buf[32] = {};
        ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
        return std::string(buf);
    };
    ASSERT_TRUE(w.spawn("quib", [&] { short_name.set_value(name_of_this_thread()); }));
    ASSERT_TRUE(w.spawn("field quib tracker", [&] { long_name.set_value(name_of_this_thread()); }));
    EXPECT_EQ(short_name.get_future().get(), "quib");
    EXPECT_EQ(long_name.get_future().get(), "field quib trac");
}

TEST(Workers, DestructorStopsAndJoins) {
    std::atomic<bool> ended{false};
    std::promise<void> started;
    {
        Workers w("test");
        w.spawn("loop", [&](std::stop_token st) {
            started.set_value();
            while (sleep_unless_stopped(st, 10min)) {
            }
            ended = true;
        });
        started.get_future().wait();
    }
    EXPECT_TRUE(ended);
}

TEST(Workers, RefusesNewJobsOnceStoppingAndReapsFinishedOnes) {
    Workers w("test");
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(w.spawn("once", std::function<void()>([&] { ++ran; })));
    // Ended jobs are joined by later spawns; eventually none is counted.
    ASSERT_TRUE(tarnwick::testing::eventually([&] { return ran >= 20; }, 30s));
    ASSERT_TRUE(w.spawn("last", std::function<void()>([] {})));
    w.stop_and_join();
    EXPECT_EQ(ran, 20);
    EXPECT_FALSE(w.spawn("late", std::function<void()>([&] { ++ran; })));
    EXPECT_EQ(ran, 20);
    EXPECT_TRUE(w.stop_requested());
}

TEST(Workers, AJobMayStopItsOwnOwner) {
    auto w = std::make_unique<Workers>("test");
    std::promise<void> stopped;
    w->spawn("self", std::function<void()>([&] {
        w->stop_and_join();
        stopped.set_value();
    }));
    stopped.get_future().wait();
    EXPECT_TRUE(w->stop_requested());
    w.reset();  // joins the job's thread
}

TEST(Workers, ThrowingJobIsLoggedNotFatal) {
    Workers w("test");
    w.spawn("bad", std::function<void()>([] { throw std::runtime_error("boom"); }));
    w.stop_and_join();
    EXPECT_EQ(w.running(), 0u);
}

TEST(SleepUnlessStopped, FullSleepAnswersTrue) {
    std::stop_source s;
    EXPECT_TRUE(sleep_unless_stopped(s.get_token(), 5ms));
    s.request_stop();
    EXPECT_FALSE(sleep_unless_stopped(s.get_token(), 1h));
}

}  // namespace
}  // namespace tarnwick

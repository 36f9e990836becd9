#include "base/mutex.h"
#include "base/mutex_variants.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

struct Counter {
    Mutex mu;
    CondVar changed;
    int value GUARDED_BY(mu) = 0;
};

TEST(Mutex, LockSerialisesWritersAndCondVarWakesTheWaiter) {
    Counter c;
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                MutexLock lock(c.mu);
                ++c.value;
                c.changed.notify_all();
            }
        });
    MutexLock lock(c.mu);
    // Generous: four threads of a thousand increments each.
    EXPECT_TRUE(c.changed.wait_for(c.mu, 60s, [&]() REQUIRES(c.mu) { return c.value == 4000; }));
    EXPECT_EQ(c.value, 4000);
}

TEST(Mutex, WaitForReportsATimeOutAndHoldsTheMutexAgain) {
    Counter c;
    MutexLock lock(c.mu);
    EXPECT_FALSE(c.changed.wait_for(c.mu, 20ms, [&]() REQUIRES(c.mu) { return c.value > 0; }));
    // Still held: another thread cannot take it.
    bool taken = false;
    std::jthread([&] {
        if (c.mu.try_lock()) {
            taken = true;
            c.mu.unlock();
        }
    }).join();
    EXPECT_FALSE(taken);
}

TEST(Mutex, UnlockGivesTheMutexBackBeforeTheScopeEnds) {
    Counter c;
    MutexLock lock(c.mu);
    c.value = 1;
    lock.unlock();
    bool taken = false;
    std::jthread([&] {
        if (c.mu.try_lock()) {
            taken = true;
            c.mu.unlock();
        }
    }).join();
    EXPECT_TRUE(taken);
    lock.lock();
    EXPECT_EQ(c.value, 1);
}

TEST(SharedMutex, ReadersShareIt) {
    SharedMutex mu;
    ReaderLock a(mu);
    bool second_reader = false;
    std::jthread([&] {
        ReaderLock b(mu);
        second_reader = true;
    }).join();
    EXPECT_TRUE(second_reader);
}

// Whether another thread can take `mu` now (and gives it back at once).
template <class M>
bool free_elsewhere(M& mu) {
    bool taken = false;
    std::jthread([&] {
        if (mu.try_lock()) {
            taken = true;
            mu.unlock();
        }
    }).join();
    return taken;
}

struct Nested {
    RecursiveMutex mu;
    int depth GUARDED_BY(mu) = 0;
    // Called with the mutex held and without it: takes it again either way.
    int enter(int more) {
        RecursiveMutexLock lock(mu);
        ++depth;
        return more == 0 ? depth : enter(more - 1);
    }
};

TEST(RecursiveMutex, TheThreadHoldingItTakesItAgainAndOthersWaitUntilTheLastRelease) {
    Nested n;
    EXPECT_EQ(n.enter(3), 4);
    {
        RecursiveMutexLock outer(n.mu);
        EXPECT_EQ(n.enter(1), 6);
        // Still held by the outer lock after the inner ones were given back.
        EXPECT_FALSE(free_elsewhere(n.mu));
    }
    EXPECT_TRUE(free_elsewhere(n.mu));
}

TEST(TimedMutex, ATimedTakeGivesUpWhileAnotherHoldsItAndSucceedsOnceItIsFree) {
    TimedMutex mu;
    {
        std::unique_lock held(mu);
        bool got = true;
        std::jthread([&] {
            std::unique_lock other(mu, std::chrono::milliseconds(20));
            got = other.owns_lock();
        }).join();
        EXPECT_FALSE(got);
    }
    std::unique_lock later(mu, std::chrono::seconds(60));
    EXPECT_TRUE(later.owns_lock());
    EXPECT_FALSE(free_elsewhere(mu));
}

struct Flag {
    Mutex mu;
    StopCondVar changed;
    bool set GUARDED_BY(mu) = false;
};

TEST(StopCondVar, AWaitEndsOnTheConditionOrOnAStopAndHoldsTheMutexAgain) {
    Flag f;
    std::stop_source never;
    // Woken by a notify once the condition holds.
    {
        std::jthread setter([&] {
            MutexLock lock(f.mu);
            f.set = true;
            f.changed.notify_all();
        });
        MutexLock lock(f.mu);
        EXPECT_TRUE(f.changed.wait(f.mu, never.get_token(), [&]() REQUIRES(f.mu) { return f.set; }));
        EXPECT_TRUE(f.set);
        EXPECT_FALSE(free_elsewhere(f.mu));
    }
    // An hour's wait for a condition that never holds ends on the stop
    // request, with no notify: the token's callback wakes it.
    MutexLock lock(f.mu);
    f.set = false;
    std::stop_source stop;
    std::promise<void> waiting;
    std::jthread stopper([&] {
        waiting.get_future().wait();
        MutexLock wait_begun(f.mu);  // free only once the waiter sleeps
        stop.request_stop();
    });
    waiting.set_value();
    EXPECT_FALSE(
        f.changed.wait_for(f.mu, stop.get_token(), std::chrono::hours(1), [&]() REQUIRES(f.mu) { return f.set; }));
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_FALSE(free_elsewhere(f.mu));
}

}  // namespace
}  // namespace tarnwick

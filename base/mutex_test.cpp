#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
}  // namespace tarnwick

#include "base/wake_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context run by several threads, as the daemon runs its own.
struct Runtime {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::vector<std::thread> threads;
    explicit Runtime(int n = 4) {
        for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
    }
    void stop() {
        work.reset();
        io.stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
    ~Runtime() { stop(); }
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// A busy wait of a few microseconds: a sleep would always land the raise
// well inside the wait, never at its start.
void spin(std::chrono::nanoseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Several sleepers, each with its own signal and a raiser thread that
// raises once the last raise was seen, after a random few microseconds so
// that raises land before the sleeper's look, between its look and the
// start of its wait, and during the wait. Every raise must end a sleep: the
// sleeps last an hour, so a lost raise stalls its pair.
TEST(WakeSignal, EveryRaiseFromAnotherThreadEndsTheSleepAndNoneIsLost) {
    constexpr int kPairs = 4;
    constexpr int kRaises = 50'000;
    struct Pair {
        WakeSignal signal;
        std::atomic<int> wakes{0}, timeouts{0};
        std::atomic<bool> stop{false};
    };
    std::vector<std::unique_ptr<Pair>> pairs;
    Runtime rt;
    for (int p = 0; p < kPairs; ++p) {
        pairs.push_back(std::make_unique<Pair>());
        Pair* pair = pairs.back().get();
        asio::co_spawn(
            rt.io,
            [pair]() -> asio::awaitable<void> {
                while (!pair->stop.load()) {
                    if (co_await pair->signal.sleep_until(std::chrono::steady_clock::now() + 1h))
                        pair->wakes.fetch_add(1);
                    else
                        pair->timeouts.fetch_add(1);
                }
            },
            asio::detached);
    }
    std::atomic<int> lost{-1};
    std::vector<std::thread> raisers;
    for (int p = 0; p < kPairs; ++p) {
        raisers.emplace_back([&, p] {
            Pair& pair = *pairs[p];
            std::mt19937 rng(p + 7);
            for (int i = 1; i <= kRaises; ++i) {
                spin(std::chrono::nanoseconds(rng() % 20'000));
                pair.signal.raise();
                if (!wait_for([&] { return pair.wakes.load() >= i; }, 10s)) {
                    lost = i;
                    return;
                }
            }
            pair.stop = true;
            pair.signal.raise();
            wait_for([&] { return pair.wakes.load() == kRaises + 1; }, 10s);
        });
    }
    for (auto& t : raisers) t.join();
    ASSERT_EQ(lost.load(), -1) << "raise " << lost.load() << " was lost";
    for (const auto& pair : pairs) {
        EXPECT_EQ(pair->wakes.load(), kRaises + 1);
        EXPECT_EQ(pair->timeouts.load(), 0);
    }
}

TEST(WakeSignal, ASleepEndsAtItsDeadlineAndAnEarlierRaiseEndsItAtOnce) {
    WakeSignal signal;
    Runtime rt;
    std::atomic<int> step{0};
    std::atomic<bool> first = true, second = false, third = true;
    std::chrono::steady_clock::duration slept{};
    asio::co_spawn(
        rt.io,
        [&]() -> asio::awaitable<void> {
            const auto t0 = std::chrono::steady_clock::now();
            first = co_await signal.sleep_until(t0 + 50ms);
            slept = std::chrono::steady_clock::now() - t0;
            signal.raise();
            signal.raise();  // two raises before the look are one
            second = co_await signal.sleep_until(std::chrono::steady_clock::now() + 1h);
            third = co_await signal.sleep_until(std::chrono::steady_clock::now() + 20ms);
            step = 1;
        },
        asio::detached);
    ASSERT_TRUE(wait_for([&] { return step.load() == 1; }, 10s));
    EXPECT_FALSE(first.load());
    EXPECT_GE(slept, 50ms);
    EXPECT_TRUE(second.load());
    EXPECT_FALSE(third.load());
    EXPECT_FALSE(signal.take());
}

// The daemon's io_context ends with the task asleep while other threads
// still raise: the sleep's timer goes with the coroutine and no raise
// reaches it afterwards.
TEST(WakeSignal, TheRuntimeMayEndDuringASleepWhileRaisesGoOn) {
    for (int round = 0; round < 20; ++round) {
        WakeSignal signal;
        std::atomic<bool> raising{true};
        std::thread raiser([&] {
            while (raising.load()) signal.raise();
        });
        {
            auto rt = std::make_unique<Runtime>(2);
            std::atomic<int> wakes{0};
            asio::co_spawn(
                rt->io,
                [&]() -> asio::awaitable<void> {
                    for (;;)
                        if (co_await signal.sleep_until(std::chrono::steady_clock::now() + 1h)) wakes.fetch_add(1);
                },
                asio::detached);
            EXPECT_TRUE(wait_for([&] { return wakes.load() > 10; }, 10s));
            rt.reset();
        }
        raising = false;
        raiser.join();
        signal.raise();
        EXPECT_TRUE(signal.take());
    }
}

}  // namespace
}  // namespace tarnwick

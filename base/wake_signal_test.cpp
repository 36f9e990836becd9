#include "base/wake_signal.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context run by several threads, as the daemon runs its own.
struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    Runtime() {
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

TEST(WakeSignal, EveryRaiseFromAnotherThreadEndsTheSleepAndNoneIsLost) {
    WakeSignal signal;
    std::atomic<int> wakes{0}, timeouts{0};
    std::atomic<bool> stop{false};
    Runtime rt;
    auto sleeper = [&]() -> asio::awaitable<void> {
        while (!stop.load()) {
            if (co_await signal.sleep_until(std::chrono::steady_clock::now() + 1h))
                wakes.fetch_add(1);
            else
                timeouts.fetch_add(1);
        }
    };
    asio::co_spawn(rt.io, sleeper, asio::detached);
    // Raises at moments spread across the sleeper's look, the start of its
    // wait and the wait itself.
    std::mt19937 rng(7);
    for (int i = 1; i <= 1500; ++i) {
        if (rng() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
        signal.raise();
        ASSERT_TRUE(wait_for([&] { return wakes.load() >= i; }, 5s)) << "raise " << i << " was lost";
    }
    stop = true;
    signal.raise();
    EXPECT_TRUE(wait_for([&] { return wakes.load() == 1501; }, 5s));
    EXPECT_EQ(timeouts.load(), 0);
}

TEST(WakeSignal, ASleepEndsAtItsDeadlineAndAnEarlierRaiseEndsItAtOnce) {
    WakeSignal signal;
    Runtime rt;
    std::atomic<int> step{0};
    std::atomic<bool> first = true, second = false;
    std::chrono::steady_clock::duration slept{};
    auto body = [&]() -> asio::awaitable<void> {
        const auto t0 = std::chrono::steady_clock::now();
        first = co_await signal.sleep_until(t0 + 50ms);
        slept = std::chrono::steady_clock::now() - t0;
        signal.raise();
        signal.raise();  // two raises before the look are one
        second = co_await signal.sleep_until(std::chrono::steady_clock::now() + 1h);
        step = 1;
    };
    asio::co_spawn(rt.io, body, asio::detached);
    ASSERT_TRUE(wait_for([&] { return step.load() == 1; }, 5s));
    EXPECT_FALSE(first.load());
    EXPECT_GE(slept, 50ms);
    EXPECT_TRUE(second.load());
    EXPECT_FALSE(signal.take());
}

}  // namespace
}  // namespace tarnwick

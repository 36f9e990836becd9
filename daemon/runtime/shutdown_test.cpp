#include "daemon/runtime/shutdown.h"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace tarnwick::shutdown {
namespace {

// Coroutines take their inputs as parameters: a lambda's captures would not
// outlive the first suspension.
asio::awaitable<void> waiter(std::shared_ptr<Shutdown> s, std::atomic<int>* woken) {
    co_await s->wait();
    if (s->requested()) ++*woken;
}

asio::awaitable<void> requester(std::shared_ptr<Shutdown> s) {
    s->request();
    co_return;
}

asio::awaitable<void> timed(std::shared_ptr<Shutdown> s, std::chrono::milliseconds d,
                            std::vector<int>* out) {
    bool signalled = co_await s->wait_for(d);
    out->push_back(signalled ? 1 : 0);
}

void run_threads(asio::io_context& io, int n) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
}

TEST(Shutdown, EveryWaiterWakesWhetherItWaitedBeforeOrAfterTheRequest) {
    asio::io_context io;
    auto s = Shutdown::create();
    std::atomic<int> woken{0};
    const int n = 200;
    // The request races with the waiters registering on other threads.
    for (int i = 0; i < n; ++i) {
        asio::co_spawn(io, waiter(s, &woken), asio::detached);
        if (i == n / 2) asio::co_spawn(io, requester(s), asio::detached);
    }
    run_threads(io, 4);
    EXPECT_EQ(woken.load(), n);

    // A waiter that comes after the request completes at once.
    io.restart();
    std::vector<int> late;
    asio::co_spawn(io, waiter(s, &woken), asio::detached);
    asio::co_spawn(io, timed(s, std::chrono::hours(1), &late), asio::detached);
    io.run();
    EXPECT_EQ(woken.load(), n + 1);
    EXPECT_EQ(late, std::vector<int>{1});
}

TEST(Shutdown, WaitForReportsWhichCameFirst) {
    asio::io_context io;
    auto s = Shutdown::create();
    std::vector<int> results;
    asio::co_spawn(io, timed(s, 1ms, &results), asio::detached);  // nobody asks: time-out
    io.run();
    EXPECT_FALSE(s->requested());

    // A request wakes a long wait without waiting for its timer.
    io.restart();
    asio::co_spawn(io, timed(s, std::chrono::hours(24), &results), asio::detached);
    asio::co_spawn(io, requester(s), asio::detached);
    while (results.size() < 2) io.run_one();
    EXPECT_EQ(results, (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace tarnwick::shutdown

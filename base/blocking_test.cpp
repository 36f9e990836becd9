#include "base/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/exception_text.h"
#include "base/result.h"
#include "base/thread_name.h"
#include "testing/eventually.h"

namespace tarnwick {
namespace {
namespace asio = boost::asio;

TEST(BlockingPool, RunsOffTheIoThreadAndResumesOnIt) {
    asio::io_context io;
    BlockingPool pool(2);
    std::thread::id io_thread, work_thread, resumed_thread;
    Result<int> got = fail("not run");
    bool threw = false;
    // The coroutine lambda must outlive the run: its captures live in it.
    auto body = [&]() -> asio::awaitable<void> {
            io_thread = std::this_thread::get_id();
            got = co_await run_blocking(pool, [&]() -> Result<int> {
                work_thread = std::this_thread::get_id();
                return 42;
            });
            resumed_thread = std::this_thread::get_id();
            try {
                co_await run_blocking(pool, [] { throw std::runtime_error("disk gone"); });
            } catch (const std::runtime_error&) {
                threw = true;
            }
        };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 42);
    EXPECT_NE(work_thread, io_thread);
    EXPECT_EQ(resumed_thread, io_thread);
    EXPECT_TRUE(threw);
}

TEST(BlockingPool, CapturedSharedStateIsReleasedExactlyOnce) {
    // A named callable holding a shared_ptr: its state is released exactly
    // once. Written as a lambda inside the co_await expression it would not
    // be: g++ 12 destroys such a closure twice.
    asio::io_context io;
    BlockingPool pool(1);
    auto shared = std::make_shared<int>(7);
    int got = 0;
    auto body = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
            auto job = [shared] { return *shared; };
            got += co_await run_blocking(pool, job);
        }
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    EXPECT_EQ(got, 350);
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(BlockingPool, ACloseRefusesEveryJobThatHasNotStarted) {
    BlockingPool pool(1);
    std::promise<void> started, release;
    auto go = release.get_future().share();
    std::atomic<bool> first_done{false};
    std::atomic<int> queued_ran{0}, queued_refused{0};
    pool.post([&] {
        started.set_value();
        go.wait();
        first_done = true;
    });
    started.get_future().wait();
    // Queued behind the running job: refused on the pool's thread.
    pool.post([&] { ++queued_ran; }, [&] { ++queued_refused; });
    std::size_t left = 99;
    std::thread closer([&] { left = pool.close(std::chrono::minutes(1)); });
    ASSERT_TRUE(::tarnwick::testing::eventually([&] { return pool.closed(); }));
    // Submitted after the close: refused at once, on the caller's thread.
    std::thread::id refused_on;
    pool.post([&] { ++queued_ran; }, [&] {
        ++queued_refused;
        refused_on = std::this_thread::get_id();
    });
    EXPECT_EQ(refused_on, std::this_thread::get_id());
    release.set_value();
    closer.join();
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(first_done);  // the close waited for the running job
    EXPECT_EQ(queued_ran, 0);
    EXPECT_EQ(queued_refused, 2);
}

TEST(BlockingPool, AJobRestingUntilTheCloseIsEndedByIt) {
    BlockingPool pool(1);
    EXPECT_FALSE(pool.wait_closed_for(std::chrono::milliseconds(1)));
    std::promise<void> resting;
    std::atomic<bool> saw_close{false};
    pool.post([&] {
        resting.set_value();
        // An hour's rest: only the close can end it within the test.
        saw_close = pool.wait_closed_for(std::chrono::hours(1));
    });
    resting.get_future().wait();
    EXPECT_EQ(pool.close(std::chrono::minutes(1)), 0u);
    EXPECT_TRUE(saw_close);
    EXPECT_TRUE(pool.wait_closed_for(std::chrono::hours(1)));
}

TEST(BlockingPool, AJobThatThrowsLeavesThePoolWorking) {
    BlockingPool pool(1);
    std::promise<int> after;
    pool.post([] { throw std::runtime_error("disk gone"); });
    pool.post([&] { after.set_value(7); });
    EXPECT_EQ(after.get_future().get(), 7);
}

TEST(BlockingPool, ItsThreadsAreNamedAndTheMakerKeepsItsName) {
    std::promise<std::string> seen;
    std::thread maker([&] {
        name_this_thread("maker");
        BlockingPool pool(2);
        const std::string mine = current_thread_name();
        std::promise<std::string> worker;
        pool.post([&] { worker.set_value(current_thread_name()); });
        seen.set_value(mine + "|" + worker.get_future().get());
        pool.join();
    });
    maker.join();
    EXPECT_EQ(seen.get_future().get(), "maker|blocking");
}

// The shape of the daemon's task loops: a failed pass is logged and the
// loop goes on; the closed pool's refusal ends it without a log line.
TEST(BlockingPool, ATaskLoopOutlivesAFailedPassAndEndsQuietlyAtTheClose) {
    BlockingPool pool(1);
    asio::io_context io;
    int passes = 0;
    std::vector<std::string> logged;
    auto task = [&]() -> asio::awaitable<void> {
        for (;;) {
            try {
                co_await run_blocking(pool, [&] {
                    if (++passes == 1) throw std::runtime_error("disk gone");
                });
            } catch (...) {
                rethrow_if_closed(std::current_exception());
                logged.push_back(exception_text(std::current_exception()));
            }
            if (passes == 2) pool.close(std::chrono::seconds(5));
        }
    };
    std::exception_ptr ended;
    bool done = false;
    asio::co_spawn(io, task(), [&](std::exception_ptr ep) {
        ended = ep;
        done = true;
    });
    io.run();
    ASSERT_TRUE(done);
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(logged, std::vector<std::string>{"disk gone"});
    ASSERT_TRUE(ended);
    EXPECT_THROW(std::rethrow_exception(ended), BlockingPool::Closed);
    // Anything else is left to the caller's own handling.
    EXPECT_NO_THROW(rethrow_if_closed(std::make_exception_ptr(std::runtime_error("x"))));
    EXPECT_NO_THROW(rethrow_if_closed(nullptr));
}

}  // namespace
}  // namespace tarnwick

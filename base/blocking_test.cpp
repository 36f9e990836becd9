#include "base/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <thread>

#include "base/result.h"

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
    // A named callable holding a shared_ptr: g++ 12 destroys a coroutine's
    // by-value parameters twice, which once freed the shared state early here.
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

}  // namespace
}  // namespace tarnwick

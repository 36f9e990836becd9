#include "core/base/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <thread>

#include "core/base/result.h"

namespace tarnwick {
namespace {
namespace asio = boost::asio;

TEST(BlockingPool, RunsOffTheIoThreadAndResumesOnIt) {
    asio::io_context io;
    BlockingPool pool(2);
    std::thread::id io_thread, work_thread, resumed_thread;
    Result<int> got = fail("not run");
    bool threw = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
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
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 42);
    EXPECT_NE(work_thread, io_thread);
    EXPECT_EQ(resumed_thread, io_thread);
    EXPECT_TRUE(threw);
}

}  // namespace
}  // namespace tarnwick

#include "daemon/chronicle/pooled.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::chronicle {
namespace {

namespace asio = boost::asio;

// A step that throws is a failed step and the pass goes on; the closed
// pool's refusal at shut-down ends the pass instead.
TEST(PooledStep, AThrowingStepFailsButTheClosedPoolsRefusalEndsThePass) {
    BlockingPool pool(1);
    asio::io_context io;
    std::optional<Result<int>> thrown;
    bool refused = false, went_on = false;
    auto pass = [&]() -> asio::awaitable<void> {
        auto throws = []() -> Result<int> { throw std::runtime_error("disk gone"); };
        thrown = co_await pooled(pool, throws);
        pool.close(std::chrono::seconds(5));
        auto later = []() -> Result<int> { return 1; };
        try {
            (void)co_await pooled(pool, later);
            went_on = true;
        } catch (const BlockingPool::Closed&) {
            refused = true;
        }
    };
    asio::co_spawn(io, pass(), asio::detached);
    io.run();
    ASSERT_TRUE(thrown.has_value());
    ASSERT_FALSE(thrown->has_value());
    EXPECT_EQ(thrown->error().code(), "join");
    EXPECT_TRUE(refused);
    EXPECT_FALSE(went_on);
}

}  // namespace
}  // namespace tarnwick::chronicle

#include "daemon/server/routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/blocking.h"

namespace tarnwick::server {
namespace {

// A blocking route's step runs on the context's pool and its reply reaches
// the request's task; without a pool it runs in the task itself.
TEST(RouteTableBlocking, StepRunsOnThePoolWhenTheContextHasOne) {
    RouteTable table;
    std::thread::id step_thread;
    ASSERT_TRUE(table.add_get_blocking(api::routes::get_capture_status, [&](const GetRequest& r) -> RouteResult {
        step_thread = std::this_thread::get_id();
        return nlohmann::json{{"path", std::string(r.path)}};
    }));
    ASSERT_TRUE(table.add_post_blocking(api::routes::post_capture_pause, [&](const PostRequest& r) -> RouteResult {
        step_thread = std::this_thread::get_id();
        return nlohmann::json{{"body", std::string(r.body)}};
    }));
    BlockingPool pool(1);
    const auto io_thread = std::this_thread::get_id();
    for (bool with_pool : {true, false}) {
        RouteContext ctx;
        if (with_pool) ctx.blocking = &pool;
        boost::asio::io_context io;
        std::optional<RouteResult> got_get, got_post;
        std::thread::id get_thread, post_thread;
        QueryMap query;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                got_get = co_await table.dispatch_get("/capture/status", query, ctx);
                get_thread = step_thread;
                got_post = co_await table.dispatch_post("/capture/pause", "{\"duration_s\":5}", ctx);
                post_thread = step_thread;
            },
            boost::asio::detached);
        io.run();
        ASSERT_TRUE(got_get && *got_get) << with_pool;
        EXPECT_EQ((**got_get)["path"], "/capture/status");
        ASSERT_TRUE(got_post && *got_post) << with_pool;
        EXPECT_EQ((**got_post)["body"], "{\"duration_s\":5}");
        EXPECT_EQ(get_thread != io_thread, with_pool);
        EXPECT_EQ(post_thread != io_thread, with_pool);
    }
    pool.join();
}

}  // namespace
}  // namespace tarnwick::server

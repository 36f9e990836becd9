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
    // Each answers a pause object (its reply record) that tells the two
    // apart: its end is the length of the request's path or body.
    const auto pause = [](std::size_t until) {
        return nlohmann::json{{"indefinite", false}, {"off_hours", false}, {"paused", true}, {"paused_until", until}};
    };
    ASSERT_TRUE(table.add_get_blocking(api::routes::get_capture_status, [&](const GetRequest& r) -> RouteResult {
        step_thread = std::this_thread::get_id();
        return pause(r.path.size());
    }));
    ASSERT_TRUE(table.add_post_blocking(api::routes::post_capture_pause, [&](const PostRequest& r) -> RouteResult {
        step_thread = std::this_thread::get_id();
        return pause(r.body.size());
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
        EXPECT_EQ((**got_get)["paused_until"], std::string_view("/capture/status").size());
        ASSERT_TRUE(got_post && *got_post) << with_pool;
        EXPECT_EQ((**got_post)["paused_until"], std::string_view("{\"duration_s\":5}").size());
        EXPECT_EQ(get_thread != io_thread, with_pool);
        EXPECT_EQ(post_thread != io_thread, with_pool);
    }
    pool.join();
}

// Under test, what a handler answers is written only when it fits the
// route's reply record; otherwise the client gets the daemon's failure
// naming the field. For a user the answer is sent as built.
TEST(RouteTableReplies, AnAnswerThatDoesNotFitTheReplyRecordIsRefused) {
    struct {
        nlohmann::json answer;
        const char* failure;  // null: written as answered
    } cases[] = {
        {{{"ok", true}}, nullptr},
        {{{"ok", "yes"}}, "the reply of /rules/toggle does not fit its record: `ok`: expected a boolean, found a string"},
        {{{"ok", true}, {"note", 1}},
         "the reply of /rules/toggle does not fit its record: unknown field `note`, not in record Reply"},
        {nlohmann::json::object(), "the reply of /rules/toggle does not fit its record: missing field `ok`"},
    };
    for (const auto& c : cases) {
        RouteTable table;
        ASSERT_TRUE(table.add_post_sync(api::routes::post_rules_toggle,
                                        [&](const PostRequest&) -> RouteResult { return c.answer; }));
        auto answer = [&](bool e2e) {
            RouteContext ctx;
            ctx.e2e_mode = e2e;
            boost::asio::io_context io;
            std::optional<RouteResult> got;
            boost::asio::co_spawn(
                io,
                [&]() -> boost::asio::awaitable<void> {
                    got = co_await table.dispatch_post("/rules/toggle", R"({"rule_id":"r","enabled":true})", ctx);
                },
                boost::asio::detached);
            io.run();
            return got;
        };
        const auto as_built = answer(false);
        ASSERT_TRUE(as_built.has_value() && as_built->has_value());
        EXPECT_EQ(**as_built, c.answer);
        const auto got = answer(true);
        ASSERT_TRUE(got.has_value());
        if (!c.failure) {
            ASSERT_TRUE(got->has_value()) << got->error().message;
            EXPECT_EQ(**got, c.answer);
        } else {
            ASSERT_FALSE(got->has_value()) << (*got)->dump();
            EXPECT_EQ(got->error().message, c.failure);
            EXPECT_EQ(got->error().status(), 500);
        }
    }
}

}  // namespace
}  // namespace tarnwick::server

#include "daemon/db/async.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <thread>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

TEST(AsyncLanes, JobsRunOffTheIoThreadAndReturnTheirResult) {
    testing::TempDir dir;
    auto db = *open_database(dir.path());
    ASSERT_EQ(db->free_readers(), static_cast<std::size_t>(db->reader_count()));
    BlockingPool pool(2);
    boost::asio::io_context io;
    auto io_thread = std::this_thread::get_id();
    std::thread::id worker;
    std::int64_t got = -1;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto w = co_await write_async(pool, db, [&](Connection& c) {
                worker = std::this_thread::get_id();
                return c.exec("INSERT INTO meta(key, value) VALUES ('a', '1')");
            });
            EXPECT_TRUE(w.has_value());
            EXPECT_EQ(db->free_readers(), static_cast<std::size_t>(db->reader_count()));
            auto r = co_await read_async(pool, db, [](Connection& c) { return c.query_int("SELECT COUNT(*) FROM meta WHERE key='a'"); });
            got = r.value_or(-1);
        },
        boost::asio::detached);
    io.run();
    pool.join();
    EXPECT_EQ(got, 1);
    EXPECT_NE(worker, io_thread);
}

// A callable that owns state is named before the await and passed by name;
// what it owns is released exactly once, after the job ran.
TEST(AsyncLanes, NamedCallableOwningStateIsReleasedOnce) {
    testing::TempDir dir;
    auto db = *open_database(dir.path());
    BlockingPool pool(1);
    boost::asio::io_context io;
    auto owned = std::make_shared<std::string>("a");
    std::int64_t got = -1;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto count = [key = owned](Connection& c) {
                return c.query_int("SELECT COUNT(*) FROM meta WHERE key='" + *key + "'");
            };
            auto r = co_await read_async(pool, db, count);
            got = r.value_or(-1);
        },
        boost::asio::detached);
    io.run();
    pool.join();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(owned.use_count(), 1);
}

}  // namespace
}  // namespace tarnwick::db

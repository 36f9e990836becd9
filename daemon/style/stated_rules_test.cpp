#include "daemon/style/stated_rules.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::style {
namespace {

TEST(StatedRulesRead, ListsOnAReaderOffTheIoThreadAndPassesErrorsThrough) {
    db::testing::TempDir dir;
    auto store = *db::open_database(dir.path());
    store->write([](db::Connection& c) {
        db::testing::exec(c,
                      "INSERT INTO style_notes(source, surface, bullet, updated_at) VALUES "
                      "('stated','all surfaces','No emoji',1), ('stated','slack','Be brief',1), "
                      "('learned','slack','Casual',1), ('stated','mail','Formal',1)");
        return 0;
    });
    BlockingPool pool(2);
    boost::asio::io_context io;
    std::vector<std::string> bullets;
    std::string error;
    std::size_t readers_during = 99;
    const std::string surface = "Slack";
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto r = co_await read_stated_rules_for_surface(pool, *store, surface);
            EXPECT_TRUE(r.has_value());
            if (r)
                for (const auto& n : *r) bullets.push_back(n.bullet);
            readers_during = store->free_readers();
            // A database error reaches the caller and the reader still goes back.
            store->write([](db::Connection& c) { return c.exec("DROP TABLE personalization_style_keys"); });
            auto broken = co_await read_stated_rules_for_surface(pool, *store, surface);
            if (!broken) error = broken.error().message();
        },
        boost::asio::detached);
    io.run();
    pool.join();
    EXPECT_EQ(bullets, (std::vector<std::string>{"Be brief", "No emoji"}));
    EXPECT_EQ(readers_during, static_cast<std::size_t>(store->reader_count()));
    EXPECT_NE(error.find("personalization_style_keys"), std::string::npos) << error;
    EXPECT_EQ(store->free_readers(), static_cast<std::size_t>(store->reader_count()));
}

}  // namespace
}  // namespace tarnwick::style

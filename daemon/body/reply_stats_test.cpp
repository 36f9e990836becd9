#include "daemon/body/reply_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <vector>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::reply_stats {
namespace {

using db::testing::TempDir;
using Clock = std::chrono::steady_clock;

struct Fixture {
    TempDir dir;
    std::shared_ptr<db::Db> pool;
    std::filesystem::path identity;
    Clock::time_point now = Clock::now();
    std::atomic<int> computed{0};
    std::shared_ptr<Cache> cache = std::make_shared<Cache>();
    Fixture() {
        pool = *db::open_database(dir.path());
        identity = dir / "identity.txt";
        std::ofstream(identity) << "Name: Ann\n";
    }
    Compute counting(std::uint64_t n) {
        return [this, n](db::Connection& c, const std::optional<std::string>& user) -> Result<Value> {
            EXPECT_TRUE(c.query_int("SELECT 1").has_value());  // a real reader
            EXPECT_EQ(user.value_or(""), "Ann");
            ++computed;
            return Value(ReplyLengthStats{n, 1, 2, 3});
        };
    }
    SteadyNow clock() {
        return [this] { return now; };
    }
};

TEST(ReplyStats, CachesPerNormalisedAppForAnHour) {
    Fixture f;
    auto v = f.cache->cached_or_compute(*f.pool, f.identity, "  NotesApp1 ", f.counting(7), f.clock());
    ASSERT_TRUE(v && *v);
    EXPECT_EQ((*v)->n, 7u);
    EXPECT_EQ(f.cache->cached_or_compute(*f.pool, f.identity, "notesapp1", f.counting(8), f.clock()).value()->n, 7u);
    EXPECT_EQ(f.computed, 1);
    f.now += std::chrono::seconds(3600);
    // Stale, and the pool has no two free readers: the old value comes back.
    {
        // Scans take every reader but the last, however many the pool has.
        std::vector<db::PooledConn> taken;
        while (auto pc = f.pool->try_scan()) taken.push_back(std::move(*pc));
        ASSERT_EQ(taken.size(), static_cast<std::size_t>(f.pool->reader_count() - 1));
        EXPECT_EQ(f.cache->cached_or_compute(*f.pool, f.identity, "notesapp1", f.counting(9), f.clock()).value()->n, 7u);
        EXPECT_EQ(f.computed, 1);
    }
    EXPECT_EQ(f.cache->cached_or_compute(*f.pool, f.identity, "notesapp1", f.counting(9), f.clock()).value()->n, 9u);
    // A new user name is a new key.
    std::ofstream(f.identity) << "Name: Bo\n";
    int before = f.computed;
    (void)f.cache->cached_or_compute(*f.pool, f.identity, "notesapp1", [&](db::Connection&, const std::optional<std::string>& u) {
        EXPECT_EQ(u.value_or(""), "Bo");
        ++f.computed;
        return Result<Value>(Value());
    }, f.clock());
    EXPECT_EQ(f.computed, before + 1);
    EXPECT_FALSE(f.cache->cached_or_compute(*f.pool, f.identity, "   ", f.counting(1), f.clock()).has_value());
}

TEST(ReplyStats, FailuresAreNotCachedAndTheOldestEntryIsEvicted) {
    Fixture f;
    Compute failing = [&](db::Connection&, const std::optional<std::string>&) -> Result<Value> {
        ++f.computed;
        return fail("no bodies");
    };
    EXPECT_FALSE(f.cache->cached_or_compute(*f.pool, f.identity, "failapp", failing, f.clock()).has_value());
    EXPECT_FALSE(f.cache->cached_or_compute(*f.pool, f.identity, "failapp", failing, f.clock()).has_value());
    EXPECT_EQ(f.computed, 2);
    // Later than any entry other tests left in the process-wide cache.
    f.now += std::chrono::hours(24);
    for (int i = 0; i < 65; ++i) {
        f.now += std::chrono::seconds(1);
        (void)f.cache->cached_or_compute(*f.pool, f.identity, "evict" + std::to_string(i), f.counting(i), f.clock());
    }
    auto key0 = cache_key(*f.pool, f.identity, "evict0").first;
    auto key1 = cache_key(*f.pool, f.identity, "evict1").first;
    EXPECT_FALSE(f.cache->lookup_fresh(key0, f.now).has_value());
    EXPECT_TRUE(f.cache->lookup_fresh(key1, f.now).has_value());
}

TEST(ReplyStats, RouteAnswersStaleValuesAtOnceAndRefreshesBehind) {
    Fixture f;
    // Refreshes wait here until the test runs them.
    std::vector<std::function<void()>> queued;
    Spawn spawn = [&](std::function<void()> job) { queued.push_back(std::move(job)); };
    ASSERT_TRUE(f.cache->lookup_for_route(f.identity, "RouteApp", f.pool, f.counting(1), spawn, f.clock()).value().value().n == 1);
    f.now += std::chrono::seconds(3599);
    EXPECT_EQ(f.cache->lookup_for_route(f.identity, "routeapp", f.pool, f.counting(2), spawn, f.clock())->value().n, 1u);
    EXPECT_EQ(f.computed, 1);
    f.now += std::chrono::seconds(1);
    std::promise<void> refreshed;
    Compute slow = [&](db::Connection&, const std::optional<std::string>&) -> Result<Value> {
        refreshed.set_value();
        return Value(ReplyLengthStats{3, 0, 0, 0});
    };
    EXPECT_EQ(f.cache->lookup_for_route(f.identity, "routeapp", f.pool, slow, spawn, f.clock())->value().n, 1u);
    EXPECT_EQ(f.computed, 1);
    ASSERT_EQ(queued.size(), 1u) << "one refresh, handed to the background";
    queued[0]();
    refreshed.get_future().wait();
    // The refresh stored its value; it is fresh now.
    EXPECT_TRUE(f.cache->lookup_fresh(cache_key(*f.pool, f.identity, "routeapp").first, f.now));
    EXPECT_EQ(f.cache->lookup_for_route(f.identity, "routeapp", f.pool, f.counting(4), spawn, f.clock())->value().n, 3u);
    EXPECT_FALSE(f.cache->lookup_for_route(f.identity, "  ", f.pool, f.counting(4), spawn, f.clock())->has_value());
}

}  // namespace
}  // namespace tarnwick::reply_stats

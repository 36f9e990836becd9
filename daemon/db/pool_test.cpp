#include "daemon/db/pool.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

using testing::count;
using testing::TempDir;

// Three readers unless asked otherwise: the lane rules below are counted on
// them, whatever the machine's cores.
std::shared_ptr<Db> open_pool(const TempDir& dir, int readers = 3) {
    OpenOptions opts;
    opts.readers = readers;
    auto db = open_database(dir.path(), opts);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().to_string());
    return *db;
}

// Holds one reader checked out on its own thread until released.
struct Holder {
    std::promise<void> release;
    std::promise<void> holding;
    std::thread t;
    Holder(Db& db, Lane lane) {
        auto go = release.get_future().share();
        t = std::thread([&db, lane, go, this] {
            auto work = [&](Connection&) {
                holding.set_value();
                go.wait();
                return 0;
            };
            if (lane == Lane::read)
                db.read(work);
            else
                db.scan(work);
        });
        holding.get_future().wait();
    }
    void done() {
        release.set_value();
        t.join();
    }
};

bool finishes_soon(std::future<int>& f) {
    // Long enough for a runnable thread to get through a free checkout; a
    // waiting one stays blocked regardless of how long we look.
    return f.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
}

TEST(Pool, ReadAndScanLanesShareThreeReadersWithoutStarvingReads) {
    TempDir dir;
    auto db = open_pool(dir);
    EXPECT_EQ(db->free_readers(), 3u);

    // Two scans run at once; a third waits, yet a read takes the last reader.
    Holder s1(*db, Lane::scan), s2(*db, Lane::scan);
    EXPECT_EQ(db->free_readers(), 1u);
    auto third = std::async(std::launch::async, [&] { return db->scan([](Connection&) { return 3; }); });
    EXPECT_FALSE(finishes_soon(third));
    EXPECT_FALSE(db->try_scan().has_value());  // only one free reader
    {
        Holder r(*db, Lane::read);
        EXPECT_EQ(db->free_readers(), 0u);
        auto read = std::async(std::launch::async, [&] { return db->read([](Connection&) { return 4; }); });
        EXPECT_FALSE(finishes_soon(read));  // all three out: a read waits too
        r.done();
        EXPECT_EQ(read.get(), 4);
    }
    EXPECT_FALSE(finishes_soon(third));
    s1.done();
    EXPECT_EQ(third.get(), 3);
    s2.done();
    EXPECT_EQ(db->free_readers(), 3u);
    auto pc = db->try_scan();
    ASSERT_TRUE(pc.has_value());
    EXPECT_EQ(db->free_readers(), 2u);
}

TEST(Pool, ThreeReadersUnlessAnOpenAsksForAnotherCount) {
    // Unset, the pool opens three readers, every one read-only and free.
    TempDir dir;
    auto db = *open_database(dir.path());
    EXPECT_EQ(db->reader_count(), 3);
    EXPECT_EQ(db->free_readers(), 3u);
    TempDir five;
    auto wide = open_pool(five, 5);
    EXPECT_EQ(wide->reader_count(), 5);
    // The scan lane still never takes the last free reader.
    std::vector<PooledConn> scans;
    while (auto pc = wide->try_scan()) scans.push_back(std::move(*pc));
    EXPECT_EQ(scans.size(), 4u);
    EXPECT_EQ(wide->free_readers(), 1u);
    EXPECT_EQ(wide->read([](Connection& c) { return count(c, "PRAGMA query_only"); }), 1);
}

TEST(Pool, WritesGoThroughTheWriterAndReadersRefuseThem) {
    TempDir dir;
    auto db = open_pool(dir);
    const char* insert = "INSERT INTO meta(key, value) VALUES ('k', 'v')";
    auto via_read = db->read([&](Connection& c) { return c.exec(insert); });
    ASSERT_FALSE(via_read.has_value());
    EXPECT_EQ(sqlite_primary_code(via_read.error()), 8);  // SQLITE_READONLY
    EXPECT_TRUE(db->write([&](Connection& c) { return c.exec(insert); }).has_value());
    EXPECT_EQ(db->read([](Connection& c) { return count(c, "SELECT COUNT(*) FROM meta WHERE key='k'"); }), 1);
    EXPECT_EQ(db->read([](Connection& c) { return count(c, "PRAGMA query_only"); }), 1);
    EXPECT_EQ(db->read([](Connection& c) { return count(c, "PRAGMA cache_size"); }), -16384);
    EXPECT_EQ(db->read([](Connection& c) { return count(c, "PRAGMA mmap_size"); }), 0);
    EXPECT_EQ(db->write([](Connection& c) { return count(c, "PRAGMA cache_size"); }), -65536);
    EXPECT_EQ(db->write([](Connection& c) { return count(c, "PRAGMA foreign_keys"); }), 1);
}

TEST(Pool, ConnectionsComeBackResetAfterFailuresAndThrows) {
    TempDir dir;
    auto db = open_pool(dir);
    // A job that opens a transaction and forgets it must not leave the
    // writer inside it: the half-done write is rolled back, not committed
    // by whoever comes next.
    db->write([](Connection& c) {
        EXPECT_TRUE(c.exec("BEGIN; INSERT INTO meta(key, value) VALUES ('half', 'done')").has_value());
        return 0;
    });
    EXPECT_FALSE(db->write([](Connection& c) { return c.in_transaction(); }));
    EXPECT_EQ(db->read([](Connection& c) { return count(c, "SELECT COUNT(*) FROM meta WHERE key='half'"); }), 0);

    // A reader left mid-statement inside a read transaction comes back clean.
    for (int i = 0; i < 3; ++i) {
        db->read([](Connection& c) {
            auto st = c.cached("SELECT key FROM meta");
            EXPECT_TRUE(c.exec("BEGIN").has_value());
            (void)st->step();
            st->raw();  // statement left stepping; handle drops below
            return 0;
        });
    }
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(db->read([](Connection& c) { return c.in_transaction(); }));

    EXPECT_THROW(db->read([](Connection&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_THROW(db->write([](Connection&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(db->free_readers(), 3u);
    EXPECT_TRUE(db->write([](Connection& c) { return c.exec("INSERT INTO meta(key, value) VALUES ('after', 'x')"); }));
}

TEST(Pool, LaneStatisticsCountEveryCheckoutOnce) {
    TempDir dir;
    auto db = open_pool(dir);
    // Another database's checkouts are counted in its own statistics.
    TempDir other_dir;
    auto other = open_pool(other_dir);
    db->take_lane_stats();
    for (int i = 0; i < 3; ++i) db->read([](Connection&) { return 0; });
    db->scan([](Connection&) { return 0; });
    db->write([](Connection&) { return 0; });
    { auto guard = db->lock_writer(); }  // direct lock: not counted
    other->take_lane_stats();
    other->read([](Connection&) { return 0; });
    auto s = db->take_lane_stats();
    EXPECT_EQ(s[0].calls, 1u);
    EXPECT_EQ(s[1].calls, 3u);
    EXPECT_EQ(s[2].calls, 1u);
    EXPECT_GE(s[1].hold_us, s[1].hold_max_us);
    auto o = other->take_lane_stats();
    EXPECT_EQ(o[0].calls, 0u);
    EXPECT_EQ(o[1].calls, 1u);
    EXPECT_EQ(o[2].calls, 0u);
    auto z = db->take_lane_stats();
    for (const auto& l : z) {
        EXPECT_EQ(l.calls, 0u);
        EXPECT_EQ(l.wait_us + l.hold_us + l.wait_max_us + l.hold_max_us, 0u);
    }
}

TEST(Pool, SettingsBatchAppliesInOrderAndStopsAtTheFirstFailure) {
    TempDir dir;
    {
        auto c = Connection::open(dir / "ok.db");
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(apply_connection_settings(*c).has_value());
        EXPECT_EQ(count(*c, "PRAGMA busy_timeout"), 5000);
        EXPECT_EQ(count(*c, "PRAGMA journal_size_limit"), 67108864);
        EXPECT_EQ(count(*c, "PRAGMA temp_store"), 2);
    }
    // The journal mode cannot change inside a transaction: the first
    // statement fails and none of the later ones run.
    auto c = Connection::open(dir / "bad.db");
    ASSERT_TRUE(c.has_value());
    testing::exec(*c, "CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES (1);");
    EXPECT_FALSE(apply_connection_settings(*c).has_value());
    testing::exec(*c, "ROLLBACK");
    EXPECT_EQ(count(*c, "PRAGMA foreign_keys"), 0);
    EXPECT_EQ(count(*c, "PRAGMA journal_size_limit"), -1);
}

TEST(Pool, AReaderLookingInAtStartMakesTheSwitchToWalWaitNotFail) {
    TempDir dir;
    const auto path = dir / "shared.db";
    {
        auto c = Connection::open(path);
        ASSERT_TRUE(c.has_value());
        testing::exec(*c, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    }
    // Another process reads the file (still in rollback mode) and holds its
    // shared lock for a moment.
    auto reader = Connection::open(path);
    ASSERT_TRUE(reader.has_value());
    testing::exec(*reader, "BEGIN; SELECT count(*) FROM t;");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        testing::exec(*reader, "COMMIT");
    });
    auto c = Connection::open(path);
    ASSERT_TRUE(c.has_value());
    auto applied = apply_connection_settings(*c);
    release.join();
    ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
    EXPECT_EQ(count(*c, "PRAGMA busy_timeout"), 5000);
}

// Resident kilobytes of this process's mappings of `file`.
std::int64_t pool_test_mapped_kb(const std::filesystem::path& file) {
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool ours = false;
    std::int64_t kb = 0;
    const std::string name = std::filesystem::canonical(file).string();
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first.find('-') != std::string::npos && first.back() != ':') {
            std::string field, path;
            for (int i = 0; i < 4; ++i) words >> field;
            words >> path;
            ours = path == name;
        } else if (ours && first == "Rss:") {
            std::int64_t v = 0;
            words >> v;
            kb += v;
        }
    }
    return kb;
}

TEST(Pool, ReleasingUnmapsTheFileWaitsForTheWriterButLeavesBusyReadersAlone) {
    // The system's own file layer, which maps files (a fault-injecting layer
    // another test installs does not).
    sqlite3_vfs* before = sqlite3_vfs_find(nullptr);
    sqlite3_vfs_register(sqlite3_vfs_find("unix"), 1);
    struct Restore {
        sqlite3_vfs* vfs;
        ~Restore() { sqlite3_vfs_register(vfs, 1); }
    } restore{before};
    TempDir dir;
    auto db = open_pool(dir);
    db->write([](Connection& c) {
        testing::exec(c, "BEGIN");
        testing::exec(c,
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                      "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
                      "SELECT 's' || i, printf('%.3000c', 'x') || i, 'App', 't', i, i FROM n");
        testing::exec(c, "COMMIT");
        testing::exec(c, "PRAGMA wal_checkpoint(TRUNCATE)");
        return 0;
    });
    const auto file = dir.path() / "tarnwick.db";
    // The writer maps the file; readers read through their page cache.
    auto read_all = [&] {
        return db->write([](Connection& c) { return *c.query_int("SELECT SUM(length(content)) FROM snapshots"); });
    };
    const auto sum = read_all();
    EXPECT_GT(pool_test_mapped_kb(file), 4000);  // the rows were read through the map

    {
        Holder busy(*db, Lane::read);
        EXPECT_EQ(db->release_idle_memory(), 3u);  // the writer and two readers
        busy.done();
    }
    EXPECT_EQ(db->release_idle_memory(), 4u);
    EXPECT_EQ(pool_test_mapped_kb(file), 0);
    EXPECT_EQ(db->read([](Connection& c) { return *c.query_int("SELECT SUM(length(content)) FROM snapshots"); }), sum);
    EXPECT_EQ(pool_test_mapped_kb(file), 0);
    // The map size stays: the next read maps the file again.
    EXPECT_EQ(read_all(), sum);
    EXPECT_GT(pool_test_mapped_kb(file), 4000);

    // A release asked for while a write is under way waits for it and then
    // unmaps the writer too: under steady use the writer is never idle at
    // the moment of a release, and its map would grow with the store.
    std::promise<void> asking;
    auto asked = asking.get_future().share();
    std::promise<void> writing;
    std::thread writer([&] {
        db->write([&](Connection& c) {
            writing.set_value();
            asked.wait();
            // Still inside the write once the release has been asked for:
            // the rows are read through the map again.
            EXPECT_EQ(*c.query_int("SELECT SUM(length(content)) FROM snapshots"), sum);
            EXPECT_GT(pool_test_mapped_kb(file), 4000);
            return 0;
        });
    });
    writing.get_future().wait();
    auto released = std::async(std::launch::async, [&] {
        asking.set_value();
        return db->release_idle_memory();
    });
    EXPECT_EQ(released.get(), 4u);
    writer.join();
    EXPECT_EQ(pool_test_mapped_kb(file), 0);
    EXPECT_EQ(read_all(), sum);
}

TEST(Pool, EveryConnectionsCachesTogetherStayWithinTheBoundHoweverLargeTheStore) {
    TempDir dir;
    auto db = open_pool(dir);
    EXPECT_EQ(sqlite3_soft_heap_limit64(-1), kSqliteMemoryBound);
    // A store three times the bound; each reader's own cache could hold
    // 16 MiB of it and the writer's 64 MiB.
    db->write([](Connection& c) {
        testing::exec(c, "BEGIN");
        testing::exec(c,
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 7000) "
                      "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
                      "SELECT 's' || i, printf('%.4000c', 'x') || i, 'App', 't', i, i FROM n");
        testing::exec(c, "COMMIT");
        testing::exec(c, "PRAGMA wal_checkpoint(TRUNCATE)");
        return 0;
    });
    const auto sum_of = [](Connection& c) { return *c.query_int("SELECT SUM(length(content)) FROM snapshots"); };
    const auto sum = db->write(sum_of);
    EXPECT_GT(sum, 3 * kSqliteMemoryBound);
    // Every reader at once reads the whole store, then again one by one.
    {
        Holder a(*db, Lane::read), b(*db, Lane::read);
        EXPECT_EQ(db->read(sum_of), sum);
        a.done();
        EXPECT_EQ(db->read(sum_of), sum);
        b.done();
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(db->read(sum_of), sum);
    EXPECT_EQ(db->scan(sum_of), sum);
    // The caches keep what they read (the memory is counted at all), but
    // all of them together no more than the bound and what the open
    // statements and schemas take.
    EXPECT_GT(sqlite3_memory_used(), 2ll << 20);
    EXPECT_LE(sqlite3_memory_used(), kSqliteMemoryBound + (2ll << 20));
}

TEST(Pool, EachConnectionsPageCacheStartsInABlockOfItsOwnWhenReservedFirstThing) {
    // SQLite takes the layout only before its first connection: a process of
    // its own, started afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::int64_t before = sqlite3_memory_used();
            const bool reserved = reserve_page_cache_blocks();
            TempDir dir;
            auto db = open_database(dir.path());
            if (!db) std::exit(2);
            (*db)->write([](Connection& c) {
                testing::exec(c, "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, "
                                 "last_seen_at) VALUES ('s', 'x', 'App', 't', 1, 1)");
                return 0;
            });
            const auto one = (*db)->read([](Connection& c) { return *c.query_int("SELECT COUNT(*) FROM snapshots"); });
            // The writer's and the reader's caches have each taken a whole
            // block from the start, though they hold a few pages; and once
            // SQLite runs, the layout cannot change any more.
            const std::int64_t used = sqlite3_memory_used() - before;
            const bool too_late = !reserve_page_cache_blocks();
            std::fprintf(stderr, "reserved %d, rows %lld, used %lld, too late %d\n", reserved, (long long)one,
                         (long long)used, too_late);
            std::exit(reserved && one == 1 && used >= 2 * (std::int64_t(kPageCacheBlockKiB) << 10) && too_late ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwick::db

#include "daemon/db/activity.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

class KeepNewest : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = open_database(dir.path());
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        db_ = *db;
        sql("INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
            "VALUES ('s1', 'a', 'x', 't', 1, 1)");
    }
    void sql(const std::string& s) {
        db_->write([&](Connection& c) {
            testing::exec(c, s);
            return 0;
        });
    }
    void add_visits(int n, std::size_t excerpt_chars) {
        db_->write([&](Connection& c) {
            auto st = c.prepare(
                "INSERT INTO activity_events (snapshot_id, app, window_title, started_at, last_seen_at, "
                "content_excerpt) VALUES ('s1', 'x', 't', ?1, ?1, ?2)");
            EXPECT_TRUE(st.has_value());
            for (int i = 0; i < n && st; ++i) {
                EXPECT_TRUE(st->bind_all(static_cast<std::int64_t>(i), std::string(excerpt_chars, 'a' + i % 26)));
                EXPECT_TRUE(st->run());
                EXPECT_TRUE(st->reset());
            }
            return 0;
        });
    }
    std::vector<std::string> ids(const std::string& table) {
        return db_->read([&](Connection& c) {
            return testing::strings(c, "SELECT CAST(event_id AS TEXT) FROM " + table + " ORDER BY event_id");
        });
    }
    testing::TempDir dir;
    std::shared_ptr<Db> db_;
};

std::vector<std::string> range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
    return out;
}

// Rows 1..6 are added, those in `removed` deleted (gaps, as a cleanup
// leaves), then the log is cut to `keep`: what is left is the newest rows.
TEST_F(KeepNewest, EachLogKeepsExactlyItsNewestRowsWhateverTheGapsBetweenThem) {
    struct Case {
        std::uint64_t keep;
        const char* removed;
        std::vector<std::string> left;
    } cases[] = {
        {10, "0", range(1, 6)},
        {6, "0", range(1, 6)},
        {4, "0", range(3, 6)},
        {1, "0", {"6"}},
        {0, "0", {"6"}},  // at least one
        {3, "2,5", {"3", "4", "6"}},
        {2, "5,6", {"3", "4"}},
        {4, "1,2", range(3, 6)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE("keep " + std::to_string(tc.keep) + ", removed " + tc.removed);
        sql("DELETE FROM activity_events; DELETE FROM events; DELETE FROM sqlite_sequence "
            "WHERE name IN ('activity_events', 'events')");
        add_visits(6, 10);
        sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6) "
            "INSERT INTO events (ts, kind, app, window_title) SELECT i, 'focus', 'x', 't' FROM n");
        sql(std::string("DELETE FROM activity_events WHERE event_id IN (") + tc.removed + ")");
        sql(std::string("DELETE FROM events WHERE event_id IN (") + tc.removed + ")");
        ASSERT_TRUE(db_->write([&](Connection& c) { return keep_newest_activity_events(c, tc.keep); }));
        ASSERT_TRUE(db_->write([&](Connection& c) { return keep_newest_events(c, tc.keep); }));
        EXPECT_EQ(ids("activity_events"), tc.left);
        EXPECT_EQ(ids("events"), tc.left);
    }
}

// The log is cut after every capture, on the connection that writes and
// reads the file through its map: what the cut reads stays resident. It
// must read the count's index and the rows it removes, not every row.
TEST_F(KeepNewest, CuttingTheVisitLogReadsItsIndexAndTheRowsItRemovesNotTheWholeLog) {
    add_visits(600, 3000);
    struct Read {
        std::uint64_t keep;
        std::vector<std::string> left;
    } cuts[] = {{600, range(1, 600)}, {599, range(2, 600)}, {597, range(4, 600)}};
    for (const auto& cut : cuts) {
        SCOPED_TRACE("keep " + std::to_string(cut.keep));
        int missed = -1;
        std::int64_t file_pages = 0;
        ASSERT_TRUE(db_->write([&](Connection& c) -> Result<void> {
            // Every page read is counted: none from the map, none left cached.
            TW_TRY(c.exec("PRAGMA mmap_size = 0;"));
            file_pages = TW_TRY(c.query_int("PRAGMA page_count"));
            (void)sqlite3_db_release_memory(c.raw());
            int cur = 0, high = 0;
            sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_MISS, &cur, &high, 1);
            TW_TRY(keep_newest_activity_events(c, cut.keep));
            sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_MISS, &missed, &high, 0);
            return {};
        }));
        EXPECT_EQ(ids("activity_events"), cut.left);
        // Each row of 3000 characters fills a leaf page of its own, so
        // reading every row reads some 600 pages; removing up to three rows
        // reads their pages, the count's index and the indexes' paths to them.
        EXPECT_GT(file_pages, 600);
        EXPECT_LE(missed, 40) << "pages read to cut the log to " << cut.keep;
    }
}

}  // namespace
}  // namespace tarnwick::db

#include "daemon/db/checks.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include "daemon/db/db.h"
#include "daemon/db/open.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

using testing::exec;
using testing::TempDir;

TEST(QuickCheck, RowTextsAreSortedByWhatTheyName) {
    struct Case {
        const char* row;
        bool passes;
        FaultClass cls;
        const char* message;
    };
    const Case cases[] = {
        {"ok", true, FaultClass::corrupt, ""},
        // Only the two lower-case bytes pass; anything else is a verdict.
        {"OK", false, FaultClass::corrupt, "Database failed integrity check: OK"},
        {"*** in database main ***\nPage 7: btree page has a bad type",
         false, FaultClass::corrupt,
         "Database failed integrity check: *** in database main ***\nPage 7: btree page has a bad type"},
        {"attempt to write a READONLY DATABASE", false, FaultClass::read_only,
         "integrity check could not run \u2014 database is read-only: attempt to write a READONLY DATABASE"},
        {"Disk I/O Error on page 12", false, FaultClass::disk_io,
         "integrity check could not run \u2014 disk I/O fault: Disk I/O Error on page 12"},
        {"unable to validate the inverted index for FTS5 table main.snapshots_fts: database disk image is malformed",
         false, FaultClass::transient,
         "integrity check could not run: unable to validate the inverted index for FTS5 table main.snapshots_fts: "
         "database disk image is malformed"},
        {"Database Is Locked", false, FaultClass::transient, "integrity check could not run: Database Is Locked"},
        // The read-only class is looked for first, before the disk fault.
        {"readonly database after disk i/o error", false, FaultClass::read_only,
         "integrity check could not run \u2014 database is read-only: readonly database after disk i/o error"},
        // A disk fault is looked for before the locked wording.
        {"disk I/O error: database is locked", false, FaultClass::disk_io,
         "integrity check could not run \u2014 disk I/O fault: disk I/O error: database is locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        auto v = quick_check_verdict(c.row);
        ASSERT_EQ(v.has_value(), c.passes);
        if (c.passes) continue;
        EXPECT_EQ(v.error().cls, c.cls);
        EXPECT_EQ(v.error().error.to_string(), c.message);
    }
}

TEST(QuickCheck, AHealthyConnectionPasses) {
    TempDir dir;
    auto c = Connection::open(dir / "a.db");
    ASSERT_TRUE(c.has_value());
    exec(*c, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);");
    EXPECT_TRUE(quick_check(*c).has_value());
}

// A Db whose WAL holds committed frames.
class Checkpoint : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = open_database(dir / "data", {});
        ASSERT_TRUE(d.has_value()) << d.error().to_string();
        db = *d;
        db->write([](Connection& c) { return c.exec("CREATE TABLE scratch(k TEXT, v TEXT)").has_value(); });
        write_rows(50);
    }
    void write_rows(int n) {
        db->write([&](Connection& c) {
            for (int i = 0; i < n; ++i)
                EXPECT_TRUE(c.exec("INSERT INTO scratch(k, v) VALUES ('k" + std::to_string(next++) +
                                   "', '" + std::string(500, 'v') + "')")
                                .has_value());
            return 0;
        });
    }
    std::filesystem::path path() const { return db->path(); }

    TempDir dir;
    std::shared_ptr<Db> db;
    int next = 0;
};

TEST_F(Checkpoint, APassiveCheckpointThatLeavesFramesForAReaderStillCompletes) {
    auto reader = Connection::open(path());
    ASSERT_TRUE(reader.has_value());
    exec(*reader, "BEGIN; SELECT COUNT(*) FROM scratch;");
    // Frames written after the reader's snapshot cannot be copied yet; the
    // pass is still done, since nothing blocked it.
    write_rows(50);
    auto r = passive_checkpoint(*db);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(*r);
    exec(*reader, "COMMIT;");
}

// Only another checkpoint blocks a passive one: SQLite lets one connection at
// a time hold the checkpoint lock. A full checkpoint on a second connection
// takes that lock and then waits for the writer lock, which a third
// connection holds in an open write transaction; its busy handler is where it
// waits, so while the handler has not returned the lock is held for certain.
TEST_F(Checkpoint, APassiveCheckpointWhileAnotherCheckpointHoldsTheLockSaysNo) {
    auto writer = Connection::open(path());
    ASSERT_TRUE(writer.has_value());
    exec(*writer, "BEGIN IMMEDIATE; INSERT INTO scratch(k, v) VALUES ('held', 'x');");

    auto other = Connection::open(path());
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(testing::count(*other, "SELECT COUNT(*) FROM scratch"), 50);

    struct Gate {
        std::promise<void> holding;
        std::shared_future<void> release;
        bool called = false;
    };
    std::promise<void> release;
    Gate gate{{}, release.get_future().share()};
    auto holding = gate.holding.get_future();
    sqlite3_busy_handler(
        other->raw(),
        [](void* arg, int calls) -> int {
            auto* g = static_cast<Gate*>(arg);
            if (calls == 0) {
                g->called = true;
                g->holding.set_value();
            }
            g->release.wait();
            return 0;  // give up the wait: the full checkpoint ends as a passive one
        },
        &gate);
    std::thread full([&] {
        auto st = other->prepare("PRAGMA wal_checkpoint(FULL)");
        EXPECT_TRUE(st.has_value()) << st.error().to_string();
        if (st) {
            auto row = st->step();
            EXPECT_TRUE(row.has_value()) << row.error().to_string();
        }
        // A checkpoint that never waited must not leave the test waiting.
        if (!gate.called) gate.holding.set_value();
    });
    holding.wait();
    if (!gate.called) {
        release.set_value();
        full.join();
        FAIL() << "the full checkpoint never waited for the writer lock";
    }

    auto r = passive_checkpoint(*db);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_FALSE(*r);

    release.set_value();
    full.join();
    exec(*writer, "COMMIT;");
    // With the lock free again the same pass completes, and nothing was lost.
    r = passive_checkpoint(*db);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(*r);
    EXPECT_EQ(testing::count(*other, "SELECT COUNT(*) FROM scratch"), 51);
}

}  // namespace
}  // namespace tarnwick::db

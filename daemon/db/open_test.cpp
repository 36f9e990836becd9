#include "daemon/db/open.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "daemon/db/db.h"
#include "daemon/db/fault_vfs.h"
#include "daemon/db/fingerprint.h"
#include "daemon/db/heal.h"
#include "daemon/db/open_watch.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

namespace fs = std::filesystem;
using testing::count;
using testing::exec;
using testing::TempDir;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class Ladder : public ::testing::Test {
protected:
    void SetUp() override {
        testing::install_fault_vfs();
        testing::clear_faults();
        opts.profile_data_dir = dir / "profile";
        opts.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d.count()); };
        opts.hooks.telemetry = [this](std::string_view e, const Properties& p) {
            events.push_back({std::string(e), p});
        };
    }
    void TearDown() override { testing::clear_faults(); }
    fs::path db_path() const { return dir / "data" / "tarnwick.db"; }

    // A migrated file with `rows` snapshots, closed cleanly.
    void make_db(int rows) {
        auto db = open_database(dir / "data", opts);
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        (*db)->write([&](Connection& c) {
            auto tx = Transaction::begin(c);
            auto st = c.prepare(
                "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
                "VALUES (?1, ?2, 'app', 'title', ?3, ?3)");
            for (int i = 1; i <= rows; ++i) {
                EXPECT_TRUE(st->bind_all("id" + std::to_string(i), "text of row " + std::to_string(i) + " " +
                                                                      std::string(300, 'x'),
                                         static_cast<std::int64_t>(i)));
                EXPECT_TRUE(st->run().has_value());
            }
            EXPECT_TRUE(tx->commit().has_value());
            return 0;
        });
        shutdown_checkpoint(**db);
        fs::remove(dir / "data" / ".db-clean");
        sleeps.clear();
        events.clear();
    }
    // Overwrites page `pageno` (1-based) of the closed file with garbage.
    void smash_page(std::int64_t pageno) {
        std::fstream f(db_path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((pageno - 1) * 4096 + 8);
        std::string junk(4000, '\xA5');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    std::vector<std::int64_t> pages_of(const std::string& name, const char* type = nullptr) {
        auto c = Connection::open(db_path());
        std::vector<std::int64_t> out;
        auto st = c->prepare(std::string("SELECT pageno FROM dbstat WHERE name = ?1") +
                             (type ? " AND pagetype = ?2" : "") + " ORDER BY pageno");
        (void)st->bind(1, name);
        if (type) (void)st->bind(2, type);
        while (*st->step()) out.push_back(*st->int64(0));
        return out;
    }
    // Opens the damaged file (the salvage's report kept in `report`) and
    // brings the schema up to date; null when the open failed.
    std::shared_ptr<Db> open_salvaged() {
        OpenWatch watch;
        watch.on_salvage = [this](const SalvageReport& r) { report = r; };
        auto db = open(db_path(), opts, watch);
        if (!db) {
            ADD_FAILURE() << db.error().to_string();
            return nullptr;
        }
        if (auto m = migrate_logged(**db); !m) ADD_FAILURE() << m.error().to_string();
        return *db;
    }
    static std::int64_t read(Db& db, const std::string& sql) {
        return db.read([&](Connection& c) { return count(c, sql); });
    }
    // All 4000 snapshots of make_db(4000), whole, and found by the search.
    static void expect_all_snapshots(Db& db) {
        EXPECT_EQ(read(db, "SELECT COUNT(*) FROM snapshots"), 4000);
        EXPECT_EQ(read(db, "SELECT COUNT(*) FROM snapshots WHERE snapshot_id='id2500' AND captured_at=2500 AND "
                           "content='text of row 2500 ' || printf('%.*c', 300, 'x')"),
                  1);
        EXPECT_EQ(read(db, "SELECT COUNT(*) FROM snapshots_fts WHERE snapshots_fts MATCH '\"row 3999\"'"), 1);
    }
    bool sent(const std::string& event) const {
        for (const auto& e : events)
            if (e.first == event) return true;
        return false;
    }
    std::string prop(const std::string& event, const std::string& key) const {
        for (const auto& e : events)
            if (e.first == event)
                for (const auto& [k, v] : e.second)
                    if (k == key) return v;
        return "<none>";
    }

    TempDir dir;
    OpenOptions opts;
    std::vector<long> sleeps;
    std::vector<std::pair<std::string, Properties>> events;
    std::optional<SalvageReport> report;
};

TEST_F(Ladder, CleanShutdownDefersTheNextChecksIntegrityCheck) {
    {
        auto db = open_database(dir / "data", opts);
        ASSERT_TRUE(db.has_value());
        EXPECT_EQ((*db)->clean_start_reason(), "marker_missing");
        EXPECT_EQ((*db)->integrity_state(), IntegrityState::verified);
        EXPECT_EQ(prop("db_open_check", "ok"), "true");
        shutdown_checkpoint(**db);
    }
    std::string marker = slurp(dir / "data" / ".db-clean");
    EXPECT_EQ(marker.rfind("version=1\nmain_len=" + std::to_string(fs::file_size(db_path())) + "\nat=", 0), 0u) << marker;
    events.clear();
    auto db = open(db_path(), opts);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ((*db)->clean_start_reason(), "verified_clean_exit");
    EXPECT_EQ((*db)->integrity_state(), IntegrityState::unverified);
    EXPECT_FALSE(sent("db_open_check"));  // no synchronous check
    EXPECT_FALSE(fs::exists(dir / "data" / ".db-clean"));
    // A stop before the deferred check ran is still a clean stop: the next
    // start defers its check again.
    shutdown_checkpoint(**db);
    EXPECT_TRUE(fs::exists(dir / "data" / ".db-clean"));
    db->reset();
    db = open(db_path(), opts);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ((*db)->clean_start_reason(), "verified_clean_exit");
    EXPECT_EQ((*db)->integrity_state(), IntegrityState::unverified);
    EXPECT_FALSE(sent("db_open_check"));
    auto r = deferred_integrity_check(*db);
    EXPECT_EQ(r.outcome, DeferredCheckOutcome::passed);
    EXPECT_EQ((*db)->integrity_state(), IntegrityState::verified);
    shutdown_checkpoint(**db);
    EXPECT_TRUE(fs::exists(dir / "data" / ".db-clean"));
    // A session whose deferred check never managed to run leaves no marker:
    // the next start checks synchronously.
    fs::remove(dir / "data" / ".db-clean");
    (*db)->exchange_integrity_state(IntegrityState::inconclusive);
    shutdown_checkpoint(**db);
    EXPECT_FALSE(fs::exists(dir / "data" / ".db-clean"));
}

TEST_F(Ladder, DeferredCheckReportsDamageThroughTheOpensHooks) {
    make_db(1200);
    {
        auto db = open(db_path(), opts);
        ASSERT_TRUE(db.has_value());
        shutdown_checkpoint(**db);
    }
    ASSERT_TRUE(fs::exists(dir / "data" / ".db-clean"));
    auto db = open(db_path(), opts);
    ASSERT_TRUE(db.has_value());
    ASSERT_EQ((*db)->integrity_state(), IntegrityState::unverified);
    events.clear();
    // The file is damaged while the session runs on the deferred check.
    for (auto p : pages_of("idx_snap_captured")) smash_page(p);
    auto r = deferred_integrity_check(*db);
    EXPECT_EQ(r.outcome, DeferredCheckOutcome::failed);
    EXPECT_EQ((*db)->integrity_state(), IntegrityState::failed);
    EXPECT_EQ(prop("db_corruption_detected", "when"), "deferred");
    // A second run knows the verdict and reports nothing again.
    events.clear();
    auto again = deferred_integrity_check(*db);
    EXPECT_EQ(again.outcome, DeferredCheckOutcome::failed);
    EXPECT_EQ(again.text, "previous integrity check failed");
    EXPECT_FALSE(sent("db_corruption_detected"));
    // A session that found damage leaves no clean-shutdown marker.
    shutdown_checkpoint(**db);
    EXPECT_FALSE(fs::exists(dir / "data" / ".db-clean"));
}

TEST_F(Ladder, ADeferredCheckThatCannotOpenTheFileLeavesItUnverified) {
    {
        auto db = open_database(dir / "data", opts);
        ASSERT_TRUE(db.has_value());
        shutdown_checkpoint(**db);
    }
    auto db = open(db_path(), opts);
    ASSERT_TRUE(db.has_value());
    ASSERT_EQ((*db)->integrity_state(), IntegrityState::unverified);
    events.clear();
    // Deleted under the running session: the read-only open cannot find it.
    fs::remove(db_path());
    auto r = deferred_integrity_check(*db);
    EXPECT_EQ(r.outcome, DeferredCheckOutcome::could_not_run);
    EXPECT_EQ(r.text.rfind("Deferred integrity check open failed: ", 0), 0u) << r.text;
    EXPECT_EQ((*db)->integrity_state(), IntegrityState::unverified);
    EXPECT_FALSE(sent("db_corruption_detected"));
}

TEST_F(Ladder, CleanMarkerContentDecidesTheRung) {
    make_db(1);
    auto len = std::to_string(fs::file_size(db_path()));
    struct Case {
        std::string text;
        std::string outcome;
    };
    const Case cases[] = {
        {"version=1\nmain_len=" + len + "\nat=x\n", "verified_clean_exit"},
        {"version=+1\r\nmain_len= " + len + " \r\n", "verified_clean_exit"},
        {"version=01\nmain_len=+" + len + "\n", "verified_clean_exit"},
        {"version=2\nmain_len=" + len + "\n", "marker_version"},
        {"main_len=" + len + "\n", "marker_version"},
        {"version= 1\nmain_len=" + len + "\n", "marker_version"},
        {"version=1\nmain_len=" + std::to_string(std::stoll(len) + 1) + "\n", "fingerprint_mismatch"},
        {"version=1\n", "fingerprint_mismatch"},
        {std::string("version=1\n\xff\xfe"), "marker_unreadable"},
    };
    for (const auto& k : cases) {
        put(dir / "data" / ".db-clean", k.text);
        auto db = open(db_path(), opts);
        ASSERT_TRUE(db.has_value());
        EXPECT_EQ((*db)->clean_start_reason(), k.outcome) << k.text;
        EXPECT_EQ((*db)->integrity_state() == IntegrityState::unverified, k.outcome == "verified_clean_exit");
        // A marker that cannot be read is left alone; every other is consumed.
        EXPECT_EQ(fs::exists(dir / "data" / ".db-clean"), k.outcome == "marker_unreadable") << k.text;
    }
    EXPECT_EQ(sleeps.size(), 0u);
}

TEST_F(Ladder, FaultClassesRetryOnTheirOwnBudgetsAndLeaveMarkers) {
    make_db(1);
    struct Case {
        const char* name;
        int open_error, read_error, failures;
        bool ok;
        std::vector<long> sleeps;
        const char* marker;
    };
    std::vector<long> six19(19, 6000);
    const Case cases[] = {
        {"two transient then fine", SQLITE_CANTOPEN, 0, 2, true, {1500, 1500}, nullptr},
        {"transient forever", SQLITE_CANTOPEN, 0, -1, false, {1500, 1500}, nullptr},
        {"busy counts as transient", 0, SQLITE_BUSY, -1, false, {1500, 1500}, nullptr},
        {"disk fault forever", 0, SQLITE_IOERR_READ, -1, false, six19, ".db-io"},
        {"read-only forever", 0, SQLITE_READONLY, -1, false, six19, ".db-readonly"},
        {"disk fault for a while", 0, SQLITE_IOERR_READ, 5, true, std::vector<long>(5, 6000), nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        sleeps.clear();
        testing::clear_faults();
        testing::fault_plan().open_error = k.open_error;
        testing::fault_plan().read_error = k.read_error;
        testing::fault_plan().remaining = k.failures;
        auto size_before = fs::file_size(db_path());
        auto db = open(db_path(), opts);
        testing::clear_faults();
        EXPECT_EQ(db.has_value(), k.ok);
        EXPECT_EQ(sleeps, k.sleeps);
        EXPECT_EQ(fs::file_size(db_path()), size_before);  // files untouched
        for (const char* m : {".db-io", ".db-readonly", ".db-corrupt"}) {
            bool want = k.marker && std::string(k.marker) == m;
            EXPECT_EQ(fs::exists(dir / "data" / m), want) << m;
        }
        if (k.marker) {
            EXPECT_NE(slurp(dir / "data" / k.marker).find("Database"), std::string::npos);
            // A profile copy from an earlier start is cleared too on success.
            put(dir / "profile" / k.marker, "old");
            auto again = open(db_path(), opts);
            ASSERT_TRUE(again.has_value());
            EXPECT_FALSE(fs::exists(dir / "data" / k.marker));
            EXPECT_FALSE(fs::exists(dir / "profile" / k.marker));
        }
    }
}

// A full disk is said to be one, with its free space, after three quick
// attempts, whatever error SQLite gave; room again and the open goes on.
TEST_F(Ladder, AFullDiskIsNamedQuicklyWithItsFreeSpace) {
    make_db(1);
    struct Case {
        const char* name;
        int read_error, failures;
        FreeSpace space;
        bool ok;
        const char* room;
    };
    const Case cases[] = {
        {"I/O faults on a full disk", SQLITE_IOERR_WRITE, -1, {4096, 2 << 20}, false, "(4 KB free of 2.0 MB at "},
        {"SQLite says full with room left (a quota)", SQLITE_FULL, -1, {10ull << 30, 20ull << 30}, false,
         "(10.0 GB free of 20.0 GB at "},
        {"full for a moment", SQLITE_IOERR_WRITE, 2, {0, 2 << 20}, true, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        sleeps.clear();
        testing::clear_faults();
        testing::fault_plan().read_error = k.read_error;
        testing::fault_plan().remaining = k.failures;
        OpenWatch watch;
        watch.free_space = [&](const fs::path&) { return std::optional<FreeSpace>(k.space); };
        auto db = open(db_path(), opts, watch);
        testing::clear_faults();
        ASSERT_EQ(db.has_value(), k.ok);
        EXPECT_EQ(sleeps, (std::vector<long>{1500, 1500}));
        if (k.ok) continue;
        EXPECT_EQ(db.error().code(), "disk_full");
        EXPECT_NE(db.error().message().find(std::string("the disk holding the database is full ") + k.room),
                  std::string::npos)
            << db.error().message();
        EXPECT_TRUE(fs::exists(dir / "data" / ".db-full"));
        EXPECT_FALSE(fs::exists(dir / "data" / ".db-io"));
        ASSERT_TRUE(open(db_path(), opts).has_value());
        EXPECT_FALSE(fs::exists(dir / "data" / ".db-full"));
    }
}

TEST_F(Ladder, FaultMarkerFallsBackToTheProfileFolder) {
    put(dir / "blocker", "a file where a folder should be");
    auto written = write_fault_marker(dir / "blocker" / ".db-readonly", dir / "profile" / ".db-readonly", "why");
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, dir / "profile" / ".db-readonly");
    EXPECT_EQ(slurp(*written), "why");
    EXPECT_FALSE(write_fault_marker(dir / "blocker" / "a", dir / "blocker" / "b", "x").has_value());
    EXPECT_FALSE(write_fault_marker(std::nullopt, std::nullopt, "x").has_value());
}

TEST_F(Ladder, CorruptMarkerIsTerminalFromThisLadderVersionOn) {
    fs::create_directories(dir / "data");
    const std::pair<const char*, bool> cases[] = {
        {"ladder=2 | first: x | after-recovery: y", true},
        {"  ladder=3", true},
        {"ladder=1 | first: x", false},
        {"ladder=", false},
        {"ladder=99999999999", false},
        {"version=2", false},
    };
    for (const auto& [text, terminal] : cases) {
        put(dir / "data" / ".db-corrupt", text);
        EXPECT_EQ(corrupt_marker_is_terminal(db_path()), terminal) << text;
    }
    fs::remove(dir / "data" / ".db-corrupt");
    EXPECT_FALSE(corrupt_marker_is_terminal(db_path()));
}

TEST_F(Ladder, CorruptFileIsSalvagedQuarantinedAndVerified) {
    make_db(1200);
    auto index_pages = pages_of("idx_snap_captured");
    ASSERT_FALSE(index_pages.empty());
    for (auto p : index_pages) smash_page(p);
    auto db = open(db_path(), opts);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ((*db)->integrity_state(), IntegrityState::verified);
    EXPECT_TRUE(sent("db_corruption_detected"));
    EXPECT_EQ(prop("db_repair", "outcome"), "repaired");
    EXPECT_EQ(prop("db_repair", "how"), "salvage");
    EXPECT_EQ(prop("db_repair", "rows_recovered").empty(), false);
    ASSERT_TRUE(migrate_logged(**db).has_value());
    EXPECT_EQ((*db)->read([](Connection& c) { return count(c, "SELECT COUNT(*) FROM snapshots"); }), 1200);
    EXPECT_EQ((*db)->read([](Connection& c) {
        return count(c, "SELECT COUNT(*) FROM snapshots_fts WHERE snapshots_fts MATCH '\"row 700\"'");
    }), 1);
    int quarantines = 0;
    for (auto& e : fs::directory_iterator(dir / "data"))
        if (e.path().filename().string().rfind("corrupt-", 0) == 0) {
            ++quarantines;
            EXPECT_TRUE(fs::exists(e.path() / "tarnwick.db"));
        }
    EXPECT_EQ(quarantines, 1);
    EXPECT_FALSE(fs::exists(dir / "data" / ".db-recovering"));  // cleared by the open
    EXPECT_FALSE(fs::exists(dir / "data" / "tarnwick.db.salvage-tmp"));
}

TEST_F(Ladder, SalvageSkipsUnreadableRowsAndKeepsTheRest) {
    make_db(1200);
    auto leaves = pages_of("snapshots", "leaf");
    ASSERT_GT(leaves.size(), 10u);
    smash_page(leaves[leaves.size() / 2]);
    std::optional<SalvageReport> report;
    OpenWatch watch;
    watch.on_salvage = [&](const SalvageReport& r) { report = r; };
    auto db = open(db_path(), opts, watch);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    auto n = (*db)->read([](Connection& c) { return count(c, "SELECT COUNT(*) FROM snapshots"); });
    EXPECT_LT(n, 1200);
    EXPECT_GT(n, 1100);
    auto rows = std::stoll(prop("db_repair", "rows_recovered"));
    EXPECT_GE(rows, n);
    // The smashed leaf still declares its cells: the loss is counted, not hidden.
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->complete());
    EXPECT_EQ(report->lost_rows, static_cast<std::uint64_t>(1200 - n));
    EXPECT_FALSE(report->quarantine.empty());
}

// The roots of two tables zeroed: SQLite reaches none of their rows, every
// leaf below is still whole. The page-by-page read puts each leaf back into
// its own table (the to-dos' rowid alias included) and the report says so.
TEST_F(Ladder, ZeroedTableRootsAreRecoveredPageByPage) {
    make_db(4000);
    {
        auto c = Connection::open(db_path());
        ASSERT_TRUE(c);
        auto tx = Transaction::begin(*c);
        for (int i = 1; i <= 900; ++i)
            exec(*c, "INSERT INTO todos(todo_id,text,done,created_at) VALUES(" + std::to_string(i * 3) + ",'to-do " +
                         std::to_string(i) + "'," + std::to_string(i % 2) + "," + std::to_string(1000 + i) + ")");
        ASSERT_TRUE(tx->commit());
        ASSERT_TRUE(c->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    ASSERT_GT(pages_of("todos", "leaf").size(), 2u);
    auto c = Connection::open(db_path());
    const std::int64_t snapshots_root = count(*c, "SELECT rootpage FROM sqlite_master WHERE name='snapshots'");
    const std::int64_t todos_root = count(*c, "SELECT rootpage FROM sqlite_master WHERE name='todos'");
    c->close();
    for (auto root : {snapshots_root, todos_root}) {
        std::fstream f(db_path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((root - 1) * 4096);
        const std::string zeros(4096, '\0');
        f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    auto db = open_salvaged();
    ASSERT_TRUE(db);
    expect_all_snapshots(*db);
    EXPECT_EQ(read(*db, "SELECT COUNT(*) FROM todos"), 900);
    EXPECT_EQ(read(*db, "SELECT COUNT(*) FROM todos WHERE todo_id=1500 AND text='to-do 500' AND done=0"), 1);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->raw_rows, 4900u);
    EXPECT_GE(report->recovered_rows, 4900u);
    EXPECT_EQ(report->lost_rows, 0u);
    EXPECT_EQ(report->unplaced_pages, 0u);
    EXPECT_EQ(report->unreadable_pages, 2u) << "the two zeroed roots";
    ASSERT_FALSE(report->quarantine.empty());
    EXPECT_TRUE(fs::exists(fs::path(report->quarantine) / "tarnwick.db"));
}

// Rows of the to-dos table besides the snapshots, so that a damage shows
// on more than one table.
void add_todos(const fs::path& db, int n) {
    auto c = Connection::open(db.string());
    ASSERT_TRUE(c);
    auto tx = Transaction::begin(*c);
    for (int i = 1; i <= n; ++i)
        exec(*c, "INSERT INTO todos(todo_id,text,done,created_at) VALUES(" + std::to_string(i) + ",'to-do " +
                     std::to_string(i) + "',0," + std::to_string(1000 + i) + ")");
    ASSERT_TRUE(tx->commit());
    ASSERT_TRUE(c->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
}

// A file cut to half its length: every row on a leaf page that is still in
// the file is kept, wherever the pages above it went. The snapshots' tree is
// three levels deep, so that some leaves of the kept half hang from interior
// pages of the lost half: only the page-by-page read reaches them.
TEST_F(Ladder, StoreTruncatedToHalfKeepsEveryReadableRow) {
    make_db(9000);
    add_todos(db_path(), 900);
    const auto size = fs::file_size(db_path());
    const std::int64_t kept_pages = static_cast<std::int64_t>(size / 2 / 4096);
    std::int64_t snapshots = 0, todos = 0, lost_interior = 0;
    {
        auto c = Connection::open(db_path());
        const std::string kept = std::to_string(kept_pages);
        snapshots = count(*c, "SELECT COALESCE(SUM(ncell), 0) FROM dbstat WHERE name = 'snapshots' AND pagetype = "
                              "'leaf' AND pageno <= " + kept);
        todos = count(*c, "SELECT COALESCE(SUM(ncell), 0) FROM dbstat WHERE name = 'todos' AND pagetype = 'leaf' "
                          "AND pageno <= " + kept);
        lost_interior = count(*c, "SELECT COUNT(*) FROM dbstat WHERE name = 'snapshots' AND pagetype = 'internal' "
                                  "AND pageno > " + kept);
    }
    ASSERT_GT(snapshots, 3000);
    ASSERT_LT(snapshots, 9000);
    ASSERT_GT(lost_interior, 0);
    fs::resize_file(db_path(), static_cast<std::uintmax_t>(kept_pages) * 4096);
    auto db = open_salvaged();
    ASSERT_TRUE(db);
    EXPECT_EQ(read(*db, "SELECT COUNT(*) FROM snapshots"), snapshots);
    EXPECT_EQ(read(*db, "SELECT COUNT(*) FROM todos"), todos);
    ASSERT_TRUE(report);
    EXPECT_GT(report->raw_rows, 0u);
    EXPECT_GE(report->recovered_rows, static_cast<std::uint64_t>(snapshots + todos));
    EXPECT_FALSE(report->complete()) << "the lost half is said";
}

// 100 bytes of garbage over the header: every page after it is intact, and
// every row is kept.
TEST_F(Ladder, DamagedHeaderKeepsEveryRow) {
    make_db(4000);
    add_todos(db_path(), 900);
    {
        std::fstream f(db_path(), std::ios::in | std::ios::out | std::ios::binary);
        const std::string junk(100, '\xA5');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    auto db = open_salvaged();
    ASSERT_TRUE(db);
    expect_all_snapshots(*db);
    EXPECT_EQ(read(*db, "SELECT COUNT(*) FROM todos"), 900);
    ASSERT_TRUE(report);
    EXPECT_GE(report->recovered_rows, 4900u);
    EXPECT_EQ(report->lost_rows, 0u);
    EXPECT_FALSE(fs::exists(dir / "data" / "tarnwick.db.salvage-src"));
    ASSERT_FALSE(report->quarantine.empty());
    EXPECT_TRUE(fs::exists(fs::path(report->quarantine) / "tarnwick.db"));
}

// A store of 0 bytes becomes a fresh one, and the open says so; a store
// that is not there at all is simply new.
TEST_F(Ladder, AZeroLengthStoreStartsFreshAndIsTold) {
    for (const bool empty_file : {true, false}) {
        SCOPED_TRACE(empty_file ? "0 bytes" : "no file");
        fs::remove_all(dir / "data");
        fs::create_directories(dir / "data");
        if (empty_file) put(db_path(), "");
        report.reset();
        auto db = open_salvaged();
        ASSERT_TRUE(db);
        EXPECT_EQ(read(*db, "SELECT COUNT(*) FROM snapshots"), 0);
        EXPECT_EQ(report.has_value(), empty_file);
        EXPECT_EQ(report && report->found_empty, empty_file);
    }
}

// A folder at the database's path is named as what it is, at once and
// without a retry, and nothing is touched: no marker, no quarantine, and
// what the folder holds stays.
TEST_F(Ladder, AFolderAtTheDatabasePathIsNamedAsOneAndLeftAlone) {
    fs::create_directories(db_path());
    put(db_path() / "keep.txt", "mine");
    auto db = open(db_path(), opts);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code(), kDbPathIsFolderCode);
    const std::string text = db.error().to_string();
    EXPECT_NE(text.find("is a folder, not a database file"), std::string::npos) << text;
    EXPECT_EQ(text.find("contention"), std::string::npos) << text;
    EXPECT_EQ(text.find("eset"), std::string::npos) << text;
    EXPECT_TRUE(sleeps.empty());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "data")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"tarnwick.db"});
    EXPECT_EQ(slurp(db_path() / "keep.txt"), "mine");
}

TEST_F(Ladder, FailedRecoveryLeavesATerminalMarkerAndTheOriginal) {
    make_db(3);
    // Every table page unreadable: nothing to salvage.
    auto c = Connection::open(db_path());
    std::int64_t pages = *c->query_int("PRAGMA page_count");
    c->close();
    for (std::int64_t p = 2; p <= pages; ++p) smash_page(p);
    auto damaged = slurp(db_path());
    auto db = open(db_path(), opts);
    ASSERT_FALSE(db.has_value());
    EXPECT_NE(db.error().to_string().find("salvage: no rows were readable from the corrupt DB"), std::string::npos)
        << db.error().to_string();
    EXPECT_EQ(slurp(db_path()), damaged);
    EXPECT_EQ(slurp(dir / "data" / ".db-corrupt").rfind("ladder=2 | first: ", 0), 0u);
    EXPECT_EQ(prop("db_repair", "outcome"), "failed");
    EXPECT_FALSE(fs::exists(dir / "data" / "tarnwick.db.salvage-tmp"));
    // The next start does not try again.
    events.clear();
    auto again = open(db_path(), opts);
    ASSERT_FALSE(again.has_value());
    EXPECT_FALSE(sent("db_repair"));
}

TEST(Fingerprint, ShapesFollowTheHeaderAndFileLengths) {
    TempDir dir;
    auto p = dir / "f.db";
    auto header = [](std::uint32_t page_size_field, std::uint32_t pages, std::uint32_t counter, std::uint32_t valid) {
        std::string h(100, '\0');
        std::memcpy(h.data(), "SQLite format 3\0", 16);
        h[16] = static_cast<char>(page_size_field >> 8);
        h[17] = static_cast<char>(page_size_field & 0xff);
        auto be = [&](int off, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) h[off + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
        };
        be(24, counter);
        be(28, pages);
        be(92, valid);
        return h;
    };
    auto file = [&](const std::string& h, std::size_t len) {
        std::string s = h;
        s.resize(len, '\0');
        put(p, s);
    };
    EXPECT_EQ(fingerprint(p).shape(), "missing");
    EXPECT_EQ(fingerprint(p).text(),
              "shape=missing file_len=none page_size=none header_pages=none(unverified) file_pages=none wal_len=none "
              "shm_len=none");
    put(p, std::string(50, 'a'));
    EXPECT_EQ(fingerprint(p).shape(), "not-a-db");
    file(header(1, 1, 5, 5), 65536);
    EXPECT_EQ(*fingerprint(p).page_size, 65536u);
    EXPECT_EQ(fingerprint(p).shape(), "consistent");
    file(header(4096, 4, 5, 6), 4 * 4096);
    EXPECT_EQ(fingerprint(p).shape(), "header-unverified");
    EXPECT_NE(fingerprint(p).text().find("header_pages=4(unverified)"), std::string::npos);
    file(header(4096, 4, 5, 5), 3 * 4096);
    put(dir / "f.db-wal", std::string(4152, 'w'));
    EXPECT_EQ(fingerprint(p).shape(), "short-file-wal-present");
    put(dir / "f.db-wal", std::string(32, 'w'));
    EXPECT_EQ(fingerprint(p).shape(), "short-file-no-wal");
    file(header(4096, 4, 5, 5), 5 * 4096);
    EXPECT_EQ(fingerprint(p).shape(), "oversized-file");
    file(header(4096, 3, 5, 5), 8193);
    EXPECT_EQ(*fingerprint(p).file_pages(), 3u);
    auto props = corruption_properties(fingerprint(p), "Database open failed: x");
    EXPECT_EQ(props[1].second, "open-failed");
    EXPECT_EQ(props[5].second, "4096");
    EXPECT_EQ(props[7].second, "false");
    EXPECT_EQ(corruption_properties(fingerprint(p), "Database header probe failed: x")[1].second, "other");
}

TEST(Heal, ReadonlyUriEscapesQueryCharacters) {
    EXPECT_EQ(readonly_uri("/data/a#b%c?d.db"), "file:/data/a%23b%25c%3Fd.db?mode=ro");
    TempDir dir;
    fs::create_directories(dir / "we#ird?%");
    auto p = dir / "we#ird?%" / "x.db";
    {
        auto c = Connection::open(p);
        exec(*c, "CREATE TABLE t(a); INSERT INTO t VALUES (42);");
    }
    auto c = Connection::open(readonly_uri(p));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(count(*c, "SELECT a FROM t"), 42);
    EXPECT_FALSE(c->exec("INSERT INTO t VALUES (1)").has_value());
}

}  // namespace
}  // namespace tarnwick::db

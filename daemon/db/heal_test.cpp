#include "daemon/db/heal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "daemon/db/fault_vfs.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

namespace fs = std::filesystem;
using testing::count;
using testing::exec;
using testing::TempDir;

std::string marker_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path suffixed(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

// Files of a store whose write-ahead log holds committed rows that never
// reached the main file: copied while the writer still had them open, as a
// crash leaves them.
class AutoHeal : public ::testing::Test {
protected:
    void SetUp() override {
        testing::install_fault_vfs();
        testing::clear_faults();
        fs::create_directories(dir / "live");
        fs::create_directories(dir / "data");
    }
    void TearDown() override { testing::clear_faults(); }
    fs::path P() const { return dir / "data" / "tarnwick.db"; }

    void make_crashed_store(int rows_in_wal) {
        fs::path live = dir / "live" / "tarnwick.db";
        auto c = Connection::open(live);
        ASSERT_TRUE(c.has_value());
        exec(*c, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x TEXT);");
        exec(*c, "PRAGMA wal_checkpoint(TRUNCATE);");
        for (int i = 0; i < rows_in_wal; ++i)
            exec(*c, "INSERT INTO t VALUES ('row " + std::to_string(i) + " " + std::string(200, 'y') + "')");
        fs::copy_file(live, P());
        fs::copy_file(suffixed(live, "-wal"), suffixed(P(), "-wal"));
        fs::copy_file(suffixed(live, "-shm"), suffixed(P(), "-shm"));
    }
    std::set<std::string> quarantine_folders() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir / "data"))
            if (e.path().filename().string().rfind("corrupt-", 0) == 0) out.insert(e.path().filename().string());
        return out;
    }
    std::int64_t rows(const fs::path& p) {
        auto c = Connection::open(p);
        return c ? count(*c, "SELECT COUNT(*) FROM t") : -1;
    }

    TempDir dir;
};

TEST_F(AutoHeal, TheRecoveryCheckpointAppliesTheLogAndKeepsACopy) {
    make_crashed_store(40);
    ASSERT_GT(fs::file_size(suffixed(P(), "-wal")), 32u);
    auto r = auto_heal(P());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->kind, HealOutcome::Kind::recovered);
    EXPECT_EQ(r->how, "checkpoint");
    EXPECT_EQ(count(r->conn, "SELECT COUNT(*) FROM t"), 40);
    // The log was moved into the file and truncated.
    EXPECT_EQ(fs::file_size(suffixed(P(), "-wal")), 0u);
    auto folders = quarantine_folders();
    ASSERT_EQ(folders.size(), 1u);
    fs::path q = dir / "data" / *folders.begin();
    EXPECT_TRUE(fs::exists(q / "tarnwick.db"));
    EXPECT_GT(fs::file_size(q / "tarnwick.db-wal"), 32u);
    EXPECT_TRUE(fs::exists(q / "tarnwick.db-shm"));
    EXPECT_EQ(marker_text(dir / "data" / ".db-recovering"), "quarantine: " + q.string());
}

TEST_F(AutoHeal, ACopyOfAStoreWhoseNameIsNoUtf8IsNamedTarnwickDb) {
    make_crashed_store(5);
    const fs::path odd = dir / "data" / "store\xff.db";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::rename(suffixed(P(), suffix), suffixed(odd, suffix));
    auto r = auto_heal(odd);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto folders = quarantine_folders();
    ASSERT_EQ(folders.size(), 1u);
    const fs::path q = dir / "data" / *folders.begin();
    std::set<std::string> copies;
    for (const auto& e : fs::directory_iterator(q)) copies.insert(e.path().filename().string());
    EXPECT_EQ(copies, (std::set<std::string>{"tarnwick.db", "tarnwick.db-wal", "tarnwick.db-shm"}));
}

TEST_F(AutoHeal, ACheckpointThatCannotRunDropsALogOfAtMostItsHeader) {
    struct Case {
        const char* name;
        std::size_t wal_bytes;  // npos: no log file
    };
    const Case cases[] = {{"exactly the header", 32}, {"empty", 0}, {"missing", std::string::npos}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "data");
        fs::create_directories(dir / "data");
        {
            auto conn = Connection::open(P());
            ASSERT_TRUE(conn.has_value());
            exec(*conn, "CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('kept');");
        }
        if (c.wal_bytes != std::string::npos) std::ofstream(suffixed(P(), "-wal")) << std::string(c.wal_bytes, '\0');
        std::ofstream(suffixed(P(), "-shm")) << std::string(64, '\0');
        // The recovery connection's open fails once; the checks after it open.
        auto& plan = testing::fault_plan();
        plan.open_error = SQLITE_CANTOPEN;
        plan.remaining = 1;
        auto r = auto_heal(P());
        EXPECT_EQ(plan.injected.exchange(0), 1);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->how, "wal-drop");
        EXPECT_EQ(count(r->conn, "SELECT COUNT(*) FROM t"), 1);
        EXPECT_FALSE(fs::exists(suffixed(P(), "-wal")));
        EXPECT_FALSE(fs::exists(suffixed(P(), "-shm")));
        testing::clear_faults();
    }
}

TEST_F(AutoHeal, ALogHoldingFramesIsNeverDroppedWhenTheCheckpointFails) {
    make_crashed_store(30);
    const auto main_len = fs::file_size(P());
    const auto wal_len = fs::file_size(suffixed(P(), "-wal"));
    auto& plan = testing::fault_plan();
    plan.open_error = SQLITE_CANTOPEN;
    plan.remaining = 1;
    auto r = auto_heal(P());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("while the WAL still holds unapplied frames; refusing to drop it"),
              std::string::npos)
        << r.error().to_string();
    EXPECT_EQ(r.error().to_string().rfind("recovery checkpoint failed (checkpoint open failed: ", 0), 0u)
        << r.error().to_string();
    EXPECT_EQ(fs::file_size(P()), main_len);
    EXPECT_EQ(fs::file_size(suffixed(P(), "-wal")), wal_len);
    EXPECT_TRUE(fs::exists(suffixed(P(), "-shm")));
    testing::clear_faults();
    // Nothing was lost: the log still applies.
    EXPECT_EQ(rows(P()), 30);
}

TEST_F(AutoHeal, ABusyCheckpointLeavesEveryFileWhereItIs) {
    make_crashed_store(30);
    // A reader of the log keeps the truncating checkpoint from finishing.
    auto reader = Connection::open(P());
    ASSERT_TRUE(reader.has_value());
    exec(*reader, "BEGIN; SELECT COUNT(*) FROM t;");
    auto r = auto_heal(P());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "recovery checkpoint could not fully apply the WAL; refusing to drop it (that would freeze a "
              "half-checkpointed main file). DB, WAL, and a quarantine copy are all preserved.");
    EXPECT_TRUE(fs::exists(suffixed(P(), "-wal")));
    EXPECT_TRUE(fs::exists(suffixed(P(), "-shm")));
    exec(*reader, "COMMIT;");
    EXPECT_EQ(count(*reader, "SELECT COUNT(*) FROM t"), 30);
}

TEST_F(AutoHeal, AnEarlierRecoveryMarkerMeansNoNewCopyAndNoPruning) {
    make_crashed_store(5);
    fs::create_directories(dir / "data" / "corrupt-100");
    fs::create_directories(dir / "data" / "corrupt-200");
    std::ofstream(dir / "data" / ".db-recovering") << "quarantine: " << (dir / "data" / "corrupt-200").string();
    auto r = auto_heal(P());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->how, "checkpoint");
    EXPECT_EQ(quarantine_folders(), (std::set<std::string>{"corrupt-100", "corrupt-200"}));
}

TEST(PruneQuarantine, KeepsTheNewestFoldersAndOnlyTouchesQuarantineFolders) {
    TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    // Named against their age, so the order can only come from the times.
    const std::pair<const char*, int> folders[] = {
        {"corrupt-3", 300}, {"corrupt-2", 200}, {"corrupt-1", 100}, {"corrupt-", 400}};
    for (auto [name, age] : folders) {
        fs::create_directories(dir / name / "inner");
        std::ofstream(dir / name / "inner" / "f") << "x";
        fs::last_write_time(dir / name, now - std::chrono::seconds(age));
    }
    std::ofstream(dir / "corrupt-file") << "not a folder";
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "corrupt-link");
    fs::create_directories(dir / "corrupt");  // too short a name
    fs::create_directories(dir / "kept-corrupt-9");

    prune_quarantine(dir.path(), 1);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"corrupt-1", "corrupt-file", "corrupt-link", "corrupt", "elsewhere",
                                            "kept-corrupt-9"}));

    prune_quarantine(dir.path(), 0);
    EXPECT_FALSE(fs::exists(dir / "corrupt-1"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere"));
    EXPECT_TRUE(fs::exists(dir / "corrupt-link"));
}

TEST_F(AutoHeal, ANewCopyKeepsOneOlderOne) {
    make_crashed_store(5);
    const auto now = fs::file_time_type::clock::now();
    int age = 100;
    for (const char* name : {"corrupt-1", "corrupt-2", "corrupt-3"}) {
        fs::create_directories(dir / "data" / name);
        fs::last_write_time(dir / "data" / name, now - std::chrono::seconds(age));
        age += 100;
    }
    auto r = auto_heal(P());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto left = quarantine_folders();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left.contains("corrupt-1"));  // the newest of the three
}

}  // namespace
}  // namespace tarnwick::db

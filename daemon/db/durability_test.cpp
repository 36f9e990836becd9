// Crash safety and full-text self-repair on real files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/db/checks.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

using testing::count;
using testing::exec;
using testing::strings;
using testing::TempDir;

// The child writes rows one committed transaction at a time and reports
// each commit; a second mode leaves a big transaction open. It uses only
// SQLite (no logging, no threads) because it runs after fork.
[[noreturn]] void child_writer(const std::filesystem::path& path, int fd, bool hold_open_txn) {
    auto c = Connection::open(path);
    if (!c || !apply_connection_settings(*c)) _exit(2);
    for (std::int64_t i = 1;; ++i) {
        if (hold_open_txn && i == 101) {
            if (!c->exec("BEGIN")) _exit(3);
            for (int k = 0; k < 2000; ++k) {
                auto st = c->prepare("INSERT INTO meta(key, value) VALUES (?1, 'uncommitted')");
                if (!st || !st->bind(1, "u" + std::to_string(k)) || !st->run()) _exit(4);
            }
            char x = 'X';
            if (write(fd, &x, 1) != 1) _exit(5);
            pause();
        }
        auto st = c->prepare("INSERT INTO meta(key, value) VALUES (?1, 'committed')");
        if (!st || !st->bind(1, "k" + std::to_string(i)) || !st->run()) _exit(6);
        char ack = 'c';
        if (write(fd, &ack, 1) != 1) _exit(7);
    }
}

TEST(Durability, KillingAWriterLosesNoCommittedRow) {
    for (bool hold_open_txn : {false, true}) {
        SCOPED_TRACE(hold_open_txn ? "killed inside an open transaction" : "killed between commits");
        TempDir dir;
        auto path = dir / "tarnwick.db";
        {
            auto db = open_database(dir.path());
            ASSERT_TRUE(db.has_value());
        }
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            child_writer(path, fds[1], hold_open_txn);
        }
        close(fds[1]);
        std::int64_t acked = 0;
        bool in_txn = false;
        char ch;
        while (read(fds[0], &ch, 1) == 1) {
            if (ch == 'X') {
                in_txn = true;
                break;
            }
            if (++acked >= 300) break;
        }
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited early with " << WEXITSTATUS(status);
        EXPECT_EQ(in_txn, hold_open_txn);

        auto db = open_database(dir.path());
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        EXPECT_EQ((*db)->integrity_state(), IntegrityState::verified);
        auto committed = (*db)->read([](Connection& c) { return count(c, "SELECT COUNT(*) FROM meta WHERE value='committed'"); });
        EXPECT_GE(committed, acked);
        // Committed rows form an unbroken prefix k1..kN.
        auto max_k = (*db)->read([](Connection& c) {
            return count(c, "SELECT COALESCE(MAX(CAST(substr(key, 2) AS INTEGER)), 0) FROM meta WHERE value='committed'");
        });
        EXPECT_EQ(max_k, committed);
        EXPECT_EQ((*db)->read([](Connection& c) { return count(c, "SELECT COUNT(*) FROM meta WHERE value='uncommitted'"); }), 0);
        if (hold_open_txn) {
            EXPECT_EQ(committed, 100);
        }
    }
}

class FtsRepair : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = open_database(dir.path());
        ASSERT_TRUE(db.has_value());
        db_ = *db;
    }
    template <class F>
    auto w(F&& f) {
        return db_->write(std::forward<F>(f));
    }
    TempDir dir;
    std::shared_ptr<Db> db_;
};

TEST_F(FtsRepair, AnIndexThatMissesRowsIsRebuiltAndSearchableAgain) {
    w([](Connection& c) {
        // Rows written while the insert trigger was missing never reached the
        // index, as after a copy that bypassed the triggers.
        exec(c, "DROP TRIGGER wiki_pages_ai");
        exec(c, "INSERT INTO wiki_pages(slug, page_type, title, first_seen, last_seen, updated_at) "
                "VALUES ('ann', 'person', 'Ann Example', 1, 1, 1)");
        EXPECT_EQ(*fts_integrity_check(c, "wiki_fts"), false);
        EXPECT_EQ(count(c, "SELECT COUNT(*) FROM wiki_fts WHERE wiki_fts MATCH 'example'"), 0);
        EXPECT_TRUE(heal_fts(c).has_value());
        for (const char* t : {"chronicle_fts", "index_fts", "snapshots_fts", "wiki_facts_fts", "wiki_fts"})
            EXPECT_EQ(*fts_integrity_check(c, t), true) << t;
        EXPECT_EQ(count(c, "SELECT COUNT(*) FROM wiki_fts WHERE wiki_fts MATCH 'example'"), 1);
        return 0;
    });
}

TEST_F(FtsRepair, ACheckThatCannotRunStopsAtThatTableInNameOrder) {
    w([](Connection& c) {
        // An index whose content table is gone cannot be checked at all.
        exec(c, "CREATE VIRTUAL TABLE aaa_fts USING fts5(x, content='no_such_table', content_rowid='rowid')");
        exec(c, "DROP TRIGGER wiki_pages_ai");
        exec(c, "INSERT INTO wiki_pages(slug, page_type, title, first_seen, last_seen, updated_at) "
                "VALUES ('p', 'person', 'Zed', 1, 1, 1)");
        auto r = heal_fts(c);
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message().rfind("FTS integrity-check could not run on aaa_fts: ", 0), 0u) << r.error().message();
        EXPECT_EQ(*fts_integrity_check(c, "wiki_fts"), false);  // not reached
        return 0;
    });
}

// Operators and punctuation never act as query syntax: "-alpha" is not a
// NOT, "alph*" is not a prefix query, "NEAR(" is no syntax error.
TEST(Fts5Quote, EveryCharacterIsLiteralInAMatch) {
    TempDir dir;
    auto c = Connection::open(dir / "q.db");
    exec(*c, "CREATE VIRTUAL TABLE t USING fts5(body)");
    exec(*c, "INSERT INTO t(body) VALUES ('alpha beta'), ('gamma OR delta'), ('say \"hi\" now'), ('NEAR col:x')");
    const std::pair<const char*, std::int64_t> cases[] = {
        {"alpha", 1},           {"alpha beta", 1},   {"beta OR gamma", 0}, {"gamma OR", 1},
        {"\"hi\"", 1},          {"hi\" OR \"alpha", 0}, {"col:x", 1},      {"NEAR(", 1},
        {"alph*", 0},           {"-alpha", 1},       {"^alpha", 1},       {"  ", 0},
    };
    for (const auto& [q, want] : cases) {
        std::string quoted = fts5_quote(q);
        if (quoted.empty()) {
            EXPECT_EQ(want, 0) << q;
            continue;
        }
        auto st = c->prepare("SELECT COUNT(*) FROM t WHERE t MATCH ?1");
        ASSERT_TRUE(st->bind(1, quoted));
        auto row = st->step();
        ASSERT_TRUE(row.has_value()) << q << " -> " << quoted << ": " << row.error().to_string();
        EXPECT_EQ(*st->int64(0), want) << q << " -> " << quoted;
    }
}

}  // namespace
}  // namespace tarnwick::db

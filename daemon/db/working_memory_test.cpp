#include "daemon/db/working_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

class WorkingMemory : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = open_database(dir.path());
        ASSERT_TRUE(db.has_value());
        db_ = *db;
        sql("INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) VALUES "
            "('s1', 'a', 'x', 't', 1, 1), ('s2', 'b', 'x', 't', 1, 1)");
    }
    void sql(const std::string& s) {
        db_->write([&](Connection& c) {
            testing::exec(c, s);
            return 0;
        });
    }
    void touch(const char* id, std::int64_t at, double relevance) {
        ASSERT_TRUE(db_->write([&](Connection& c) { return touch_working_memory(c, id, at, relevance); }));
    }
    // "snapshot|added_at|relevance" of every row, by row id.
    std::vector<std::string> rows() {
        return db_->read([](Connection& c) {
            std::vector<std::string> out;
            auto st = c.prepare("SELECT snapshot_id, added_at, relevance FROM working_memory ORDER BY wm_id");
            while (st && *st->step())
                out.push_back(*st->text(0) + "|" + std::to_string(*st->int64(1)) + "|" +
                              std::to_string(static_cast<int>(*st->real(2) * 10)));
            return out;
        });
    }
    testing::TempDir dir;
    std::shared_ptr<Db> db_;
};

TEST_F(WorkingMemory, TouchMovesASnapshotToTheFrontAndNeverLowersItsRelevance) {
    struct Step {
        const char* id;
        std::int64_t at;
        double relevance;
        std::vector<std::string> rows;  // relevance in tenths
    };
    const std::vector<Step> steps = {
        {"s1", 100, 1.0, {"s1|100|10"}},
        {"s1", 200, 0.5, {"s1|200|10"}},  // later: moved, relevance kept
        {"s1", 150, 2.0, {"s1|150|20"}},  // earlier time still taken, relevance raised
        {"s2", 160, 1.0, {"s1|150|20", "s2|160|10"}},
    };
    for (const auto& s : steps) {
        touch(s.id, s.at, s.relevance);
        EXPECT_EQ(rows(), s.rows) << s.id << " at " << s.at;
    }
    // Two rows of one snapshot (a concurrent insert): both are updated.
    sql("INSERT INTO working_memory(snapshot_id, added_at, relevance) VALUES ('s2', 1, 0.5)");
    touch("s2", 300, 1.0);
    EXPECT_EQ(rows(), (std::vector<std::string>{"s1|150|20", "s2|300|10", "s2|300|10"}));
}

}  // namespace
}  // namespace tarnwick::db

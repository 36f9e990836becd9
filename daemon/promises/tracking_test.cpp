// Promise tracking: a user's active promise becomes a loop once, later
// sightings refresh it, a completion notice closes it, and admission keeps
// questions and other people's promises out.
#include "daemon/promises/tracking.h"

#include <gtest/gtest.h>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::promises {
namespace {

struct Store {
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    Store() {
        db = *db::open_database(dir.path());
        exec("INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) VALUES "
             "('s1','x','Mail','T',0,0),('s2','x','Mail','T',0,0)");
    }
    void exec(const std::string& sql) {
        db->write([&](db::Connection& c) { db::testing::exec(c, sql); });
    }
    std::vector<std::string> rows(const std::string& sql) {
        return db->write([&](db::Connection& c) { return db::testing::strings(c, sql); });
    }
    void item(const std::string& id, const std::string& title, const std::string& evidence, const std::string& snap,
              std::int64_t observed, const std::string& status = "active") {
        db->write([&](db::Connection& c) {
            auto st = c.prepare(
                "INSERT OR REPLACE INTO attention_items(item_id,kind,title,participants,summary,evidence,status,"
                "source_snapshot_id,observed_at,updated_at) VALUES(?1,'commitment',?2,'Bo Berg','',?3,?5,?4,?6,?6)");
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->bind_all(id, title, evidence, snap, status, observed));
            ASSERT_TRUE(st->run());
        });
    }
    void track(const std::string& id, db::PromiseOwner owner, std::int64_t now) {
        auto r = db->write([&](db::Connection& c) { return track_commitment(c, id, false, owner, now); });
        ASSERT_TRUE(r) << r.error().to_string();
    }
};

const char* kLoops =
    "SELECT summary||'|'||status||'|'||json_extract(promise_json,'$.revision')||'|'||"
    "json_array_length(promise_json,'$.evidence')||'|'||evidence_snapshot_ids FROM open_loops ORDER BY summary";

TEST(TrackCommitment, CreatesRefreshesAndClosesOnePromiseLoop) {
    Store s;
    s.item("a1", "Send Bo the signed contract", "Ann: I will send you the signed contract by Friday", "s1", 100);
    s.track("a1", db::PromiseOwner::user, 110);
    s.track("a1", db::PromiseOwner::user, 120);  // the same sighting again: nothing material
    EXPECT_EQ(s.rows(kLoops), (std::vector<std::string>{"Send Bo the signed contract|open|1|1|[\"s1\"]"}));
    // Someone else's promise, an inactive one and a question are not tracked.
    s.item("b1", "Bo sends the invoice", "Bo: I will send the invoice tomorrow", "s1", 100);
    s.track("b1", db::PromiseOwner::other, 110);
    s.item("c1", "Can you call Bo?", "Ann: can you call Bo about the invoice", "s1", 100);
    s.track("c1", db::PromiseOwner::user, 110);
    s.item("d1", "Book the room", "Ann: I will book the meeting room", "s1", 100, "tentative");
    s.track("d1", db::PromiseOwner::user, 110);
    EXPECT_EQ(s.rows("SELECT count(*)||'' FROM open_loops"), (std::vector<std::string>{"1"}));
    // The loop's item seen fulfilled closes it with the closing evidence.
    s.item("a1", "Send Bo the signed contract", "DocuSign: the contract has been signed by all parties", "s2", 200,
           "done");
    s.track("a1", db::PromiseOwner::user, 210);
    EXPECT_EQ(s.rows(kLoops), (std::vector<std::string>{"Send Bo the signed contract|done|2|2|[\"s1\",\"s2\"]"}));
    EXPECT_EQ(s.rows("SELECT close_evidence_snapshot_ids FROM open_loops"), (std::vector<std::string>{"[\"s2\"]"}));
}

}  // namespace
}  // namespace tarnwick::promises

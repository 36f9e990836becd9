// Promise tracking: a user's active promise becomes a loop once, later
// sightings refresh it, a completion notice closes it, and admission keeps
// questions and other people's promises out.
#include "daemon/promises/tracking.h"

#include <gtest/gtest.h>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::promises {
namespace {

struct TrackingStore {
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    TrackingStore() {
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
              std::int64_t observed, const std::string& status = "active", const std::string& who = "Bo Berg") {
        db->write([&](db::Connection& c) {
            auto st = c.prepare(
                "INSERT OR REPLACE INTO attention_items(item_id,kind,title,participants,summary,evidence,status,"
                "source_snapshot_id,observed_at,updated_at) VALUES(?1,'commitment',?2,?7,'',?3,?5,?4,?6,?6)");
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->bind_all(id, title, evidence, snap, status, observed, who));
            ASSERT_TRUE(st->run());
        });
    }
    void track(const std::string& id, db::PromiseOwner owner, std::int64_t now, const TrackServices& services = {}) {
        auto r = db->write([&](db::Connection& c) { return track_commitment(c, id, false, owner, now, services); });
        ASSERT_TRUE(r) << r.error().to_string();
    }
};

const char* kLoops =
    "SELECT summary||'|'||status||'|'||json_extract(promise_json,'$.revision')||'|'||"
    "json_array_length(promise_json,'$.evidence')||'|'||evidence_snapshot_ids FROM open_loops ORDER BY summary";

TEST(TrackCommitment, CreatesRefreshesAndClosesOnePromiseLoop) {
    TrackingStore s;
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

TEST(TrackCommitment, ARecentPromiseAboutTheSameThingIsRefreshedNotDoubled) {
    TrackingStore s;
    const std::string quote = "Ann: I will send you the signed contract by Friday";
    s.item("a1", "Send Bo the signed contract", quote, "s1", 100);
    s.track("a1", db::PromiseOwner::user, 110);
    // Another sighting, reworded by the extraction, of the same promise to
    // the same person: the loop takes it over.
    s.item("a2", "Signed contract for Bo", quote, "s2", 5000);
    s.track("a2", db::PromiseOwner::user, 5010);
    EXPECT_EQ(s.rows("SELECT count(*)||'|'||json_extract(promise_json,'$.attention_id')||'|'||"
                     "json_extract(promise_json,'$.attention_ids')||'|'||last_seen_at FROM open_loops"),
              (std::vector<std::string>{"1|a1|[\"a2\"]|5000"}));
    // The same words to someone else, and the same words three weeks later,
    // are other promises.
    s.item("a3", "Send Cy the signed contract", quote, "s2", 5000, "active", "Cy Dahl");
    s.track("a3", db::PromiseOwner::user, 5010);
    s.item("a4", "Send Bo the signed contract", quote, "s2", 5000 + 15 * 86400);
    s.track("a4", db::PromiseOwner::user, 5010 + 15 * 86400);
    EXPECT_EQ(s.rows("SELECT count(*)||'' FROM open_loops"), (std::vector<std::string>{"3"}));
}

TEST(TrackCommitment, DueTimesComeFromTheQuoteAndTheUsersSettingAndEventsAreSent) {
    TrackingStore s;
    std::vector<std::string> events;
    TrackServices services;
    services.due_from_text = [](db::Connection&, std::string_view snapshot, std::string_view quote)
        -> Result<std::optional<std::int64_t>> {
        if (snapshot == "s1" && quote.find("Friday") != std::string_view::npos) return std::optional<std::int64_t>(777);
        return std::optional<std::int64_t>();
    };
    services.effective_due = [](db::Connection& c, std::string_view loop_id,
                               std::optional<std::int64_t> candidate) -> Result<std::optional<std::int64_t>> {
        // The user's own due time of a loop, as the loop settings keep it.
        auto st = TW_TRY(c.prepare("SELECT value FROM meta WHERE key='due:'||?1"));
        TW_TRY(st.bind_all(loop_id));
        if (TW_TRY(st.step())) return std::optional<std::int64_t>(std::stoll(TW_TRY(st.text(0))));
        return candidate;
    };
    services.event = [&events](std::string_view name, std::vector<std::pair<std::string, std::string>> props) {
        std::string e(name);
        for (const auto& [k, v] : props) e += " " + k + "=" + v;
        events.push_back(e);
    };
    s.item("a1", "Send Bo the signed contract", "Ann: I will send you the signed contract by Friday", "s1", 100);
    s.track("a1", db::PromiseOwner::user, 110, services);
    EXPECT_EQ(s.rows("SELECT COALESCE(due_at,'-')||'' FROM open_loops"), (std::vector<std::string>{"777"}));
    // A refused candidate and the user's own deadline on a material change.
    s.item("q1", "Can you call Bo?", "Ann: can you call Bo about the invoice", "s1", 100);
    s.track("q1", db::PromiseOwner::user, 110, services);
    const std::string loop = s.rows("SELECT loop_id FROM open_loops")[0];
    s.exec("INSERT INTO meta(key,value) VALUES('due:" + loop + "','999')");
    s.item("a1", "Send Bo the signed contract", "Ann: the signed contract goes out to you on Friday", "s1", 300);
    s.track("a1", db::PromiseOwner::user, 310, services);
    EXPECT_EQ(s.rows("SELECT COALESCE(due_at,'-')||'' FROM open_loops"), (std::vector<std::string>{"999"}));
    s.item("a1", "Send Bo the signed contract", "DocuSign: the contract has been signed by all parties", "s2", 400,
           "done");
    s.track("a1", db::PromiseOwner::user, 410, services);
    EXPECT_EQ(events, (std::vector<std::string>{"task_created source_kind=promise app=Mail has_due=true",
                                                "task_refused source_kind=promise app=Mail reason=question",
                                                "task_auto_closed source_kind=promise by=extraction"}));
}

}  // namespace
}  // namespace tarnwick::promises

// The promise document and the promise review: a reply is written only when
// its quotes are verbatim in the sources shown, bring something new, and a
// completion rests on fresh evidence; the schedule, claims and budget.
#include "daemon/promises/review.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/loops/promises.h"

namespace tarnwick::promises {
namespace {

using db::Evidence;
using db::PromiseState;

TEST(PromiseStateDoc, ReadsStrictlyAndWritesEveryKeyInOrder) {
    auto empty = PromiseState::deserialize("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->serialize(),
              R"({"attention_id":"","attention_ids":[],"owner":"user","reviewed_at":0,"source_observed_at":0,)"
              R"("checked_at":0,"next_review_at":0,"revision":0,"user_status_at":0,"closed_by_todo":0,)"
              R"("meeting_id":null,"progress":"","next_step":"","draft":"","blocked":false,"evidence":[]})");
    for (const char* bad : {R"({"owner":"User"})", R"({"owner":null})", R"({"revision":1,"revision":2})",
                            R"({"revision":1.5})", R"({"revision":"1"})",
                            R"({"evidence":[{"snapshot_id":"s","quote":"q"}]})", R"({} x)"})
        EXPECT_FALSE(PromiseState::deserialize(bad)) << bad;
    auto extra = PromiseState::deserialize(R"({"revision":1,"extra":{"a":[1]},"owner":"unknown"})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->revision, 1);
    EXPECT_EQ(extra->owner, db::PromiseOwner::unknown);
    auto arr = PromiseState::deserialize(R"(["a",["b"],"other"])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->attention_ids, std::vector<std::string>{"b"});
    PromiseState s;
    s.meeting_id = "";
    s.evidence = {{"s1", "q \"quoted\"", "promise"}};
    EXPECT_EQ(*PromiseState::deserialize(s.serialize()), s);
}

TEST(PromiseStateDoc, EvidenceAndAttentionIdMerging) {
    PromiseState s;
    for (int i = 0; i < 12; ++i) s.add_evidence({"s" + std::to_string(i), "q", "promise"});
    s.add_evidence({"s3", "q", "promise"});  // repeat: dropped
    EXPECT_EQ(s.evidence.size(), 12u);
    s.add_evidence({"s3", "q", "progress"});  // differs in kind: added, the second entry goes
    ASSERT_EQ(s.evidence.size(), 12u);
    EXPECT_EQ(s.evidence[0].snapshot_id, "s0");
    EXPECT_EQ(s.evidence[1].snapshot_id, "s2");
    EXPECT_EQ(s.evidence.back().kind, "progress");
    PromiseState a;
    a.attention_ids = {"x"};
    EXPECT_TRUE(a.add_attention_id("x"));  // empty attention_id takes it
    EXPECT_EQ(a.attention_id, "x");
    EXPECT_FALSE(a.add_attention_id("x"));
    EXPECT_TRUE(a.add_attention_id("y"));
}

TEST(ParseReview, FormsDefaultsAndErrors) {
    auto r = parse_review("```json\n{\"status\":\"open\"}\n```");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "open");
    EXPECT_EQ(r->confidence, 0.0);
    EXPECT_FALSE(r->meeting_id);
    auto a = parse_review(R"(["done", 1])");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->confidence, 1.0);
    EXPECT_TRUE(parse_review(R"({"status":"open","x":{"y":[1]},"meeting_id":null})"));
    for (const char* bad : {R"({"status":"open","draft":null})", R"({"status":"open","status":"done"})", "[]",
                            R"({"status":"open"} and more)", R"({"confidence":0.9})",
                            R"({"status":"open","evidence":[{"snapshot_id":"s","quote":"q"}]})",
                            R"({"status":"open","confidence":"0.9"})"})
        EXPECT_FALSE(parse_review(bad)) << bad;
}

PromiseLister lister() {
    return [](db::Connection& c) { return loops::list_open_promises(c, "", false); };
}

struct Store {
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    Store() { db = *db::open_database(dir.path()); }
    void exec(const std::string& sql) {
        db->write([&](db::Connection& c) { db::testing::exec(c, sql); });
    }
    std::vector<std::string> rows(const std::string& sql) {
        return db->write([&](db::Connection& c) { return db::testing::strings(c, sql); });
    }
    void add_loop(const std::string& id, PromiseState p, std::int64_t first_seen, std::string status = "open") {
        p.attention_id = "item-" + id;  // unique per promise loop
        db->write([&](db::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO open_loops(loop_id,summary,person,first_seen_at,last_seen_at,dedupe_key,promise_json,"
                "status) VALUES(?1,'Send the signed contract','Bo Berg',?2,?2,?1,?3,?4)");
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->bind_all(id, first_seen, p.serialize(), status));
            ASSERT_TRUE(st->run());
        });
    }
    PromiseRow row(const std::string& id) {
        auto all = *db->scan([](db::Connection& c) { return list_open_promises(c, lister()); });
        for (auto& r : all)
            if (r.loop_id == id) return r;
        ADD_FAILURE() << "no loop " << id;
        return {};
    }
};

db::Snapshot source(std::string id, std::string content, std::int64_t at) {
    db::Snapshot s;
    s.snapshot_id = std::move(id);
    s.content = std::move(content);
    s.app = "Mail";
    s.window_title = "Re: contract";
    s.captured_at = at;
    s.last_seen_at = at;
    return s;
}

const std::int64_t kNow = 1'800'000'000;

TEST(ApplyReview, AcceptsVerbatimQuotesAndRefusesInventedOnes) {
    Store s;
    PromiseState p;
    p.revision = 3;
    p.evidence = {{"s0", "I will send you the signed contract by Friday", "promise"}};
    s.add_loop("l1", p, kNow - 1000);
    const auto sources = std::vector<db::Snapshot>{
        source("s1", "Bo: thanks, I got the signed contract you sent this morning.", kNow - 10)};
    Review r;
    r.status = "open";
    r.confidence = 0.8;
    r.progress = "Contract sent";
    r.evidence = {{"s1", "I got the signed contract you sent", "progress"}};

    // Not applied: an invented quote, a quote from a source not shown, a
    // short quote, an unknown kind, a low confidence, nothing new.
    auto refused = [&](Review bad) {
        const PromiseRow row = s.row("l1");
        return !*s.db->write([&](db::Connection& c) { return apply_review(c, row, bad, sources, {}, kNow); });
    };
    Review invented = r;
    invented.evidence = {{"s1", "Bo confirmed the contract arrived", "progress"}};
    EXPECT_TRUE(refused(invented));
    Review elsewhere = r;
    elsewhere.evidence.push_back({"s9", "I got the signed contract you sent", "progress"});
    EXPECT_TRUE(refused(elsewhere));
    Review shorty = r;
    shorty.evidence = {{"s1", "he contract", "progress"}};  // 11 characters
    EXPECT_TRUE(refused(shorty));
    Review kind = r;
    kind.evidence[0].kind = "note";
    EXPECT_TRUE(refused(kind));
    Review unsure = r;
    unsure.confidence = 0.7499;
    EXPECT_TRUE(refused(unsure));
    unsure.confidence = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(refused(unsure));
    Review done = r;
    done.status = "done";
    done.confidence = 0.89;
    done.evidence[0].kind = "completed";
    EXPECT_TRUE(refused(done));
    Review lower = r;
    lower.status = "Open";
    EXPECT_TRUE(refused(lower));
    EXPECT_EQ(s.rows("SELECT json_extract(promise_json,'$.revision')||'' FROM open_loops"),
              (std::vector<std::string>{"3"}));

    // The verbatim quote is applied once; the same reply again brings nothing new.
    const PromiseRow listed = s.row("l1");
    ASSERT_TRUE(*s.db->write([&](db::Connection& c) { return apply_review(c, listed, r, sources, {}, kNow); }));
    EXPECT_EQ(s.rows("SELECT status||'|'||json_extract(promise_json,'$.revision')||'|'||"
                     "json_extract(promise_json,'$.progress')||'|'||evidence_snapshot_ids FROM open_loops"),
              (std::vector<std::string>{"open|4|Contract sent|[\"s0\",\"s1\"]"}));
    EXPECT_TRUE(refused(r));

    // A completion needs evidence seen since the last check; a newer source
    // closes the loop.
    done.confidence = 0.95;
    done.evidence = {{"s1", "thanks, I got the signed contract", "completed"}};
    const PromiseRow relisted = s.row("l1");
    auto later = sources;
    later.push_back(source("s2", "Bo: all signed, the contract is complete on our side too.", kNow + 5));
    EXPECT_FALSE(*s.db->write([&](db::Connection& c) { return apply_review(c, relisted, done, later, {}, kNow + 10); }));
    done.evidence = {{"s2", "the contract is complete on our side", "completed"}};
    ASSERT_TRUE(*s.db->write([&](db::Connection& c) { return apply_review(c, relisted, done, later, {}, kNow + 10); }));
    EXPECT_EQ(s.rows("SELECT status||'|'||close_evidence_snapshot_ids FROM open_loops"),
              (std::vector<std::string>{"done|[\"s2\"]"}));
}

TEST(ReviewSchedule, DueOrderClaimsReleaseAndBudget) {
    Store s;
    auto state = [](std::int64_t observed, std::int64_t reviewed, db::PromiseOwner owner = db::PromiseOwner::user) {
        PromiseState p;
        p.source_observed_at = observed;
        p.reviewed_at = reviewed;
        p.owner = owner;
        p.revision = 1;
        return p;
    };
    s.add_loop("old-unreviewed", state(kNow - 500, 0), kNow - 500);
    s.add_loop("newer", state(kNow - 100, kNow), kNow - 100);
    s.add_loop("newest", state(kNow - 50, kNow), kNow - 50);
    s.add_loop("theirs", state(kNow, 0, db::PromiseOwner::other), kNow);
    s.add_loop("stale", state(kNow - 2592001, 0), kNow - 2592001);
    s.add_loop("edge", state(kNow - 2592000, kNow), kNow - 2592000);
    auto due = *s.db->scan([](db::Connection& c) { return load_due_promises(c, kNow, lister()); });
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].loop_id, "old-unreviewed");
    EXPECT_EQ(due[1].loop_id, "newest");

    auto claim = [&](const std::string& id, std::int64_t rev) {
        return *s.db->write([&](db::Connection& c) { return claim_for_review(c, id, rev, kNow); });
    };
    EXPECT_EQ(claim("newest", 1), 1);
    EXPECT_EQ(claim("newest", 1), 0);  // claimed: not due any more
    EXPECT_EQ(claim("newer", 2), 0);   // another revision
    EXPECT_EQ(*s.db->write([&](db::Connection& c) { return release_review_claim(c, due[1]); }), 1);
    EXPECT_EQ(s.rows("SELECT json_extract(promise_json,'$.next_review_at')||'|'||"
                     "json_extract(promise_json,'$.reviewed_at') FROM open_loops WHERE loop_id='newest'"),
              (std::vector<std::string>{"0|" + std::to_string(kNow)}));
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(*s.db->write([&](db::Connection& c) { return take_review_budget(c, kNow); }));
    EXPECT_FALSE(*s.db->write([&](db::Connection& c) { return take_review_budget(c, kNow); }));
    EXPECT_TRUE(*s.db->write([&](db::Connection& c) { return take_review_budget(c, kNow + 86400); }));
}

TEST(ReviewMeetings, TheFirstTenActiveEventsOfTheReportWithTextIdsLinkable) {
    using nlohmann::json;
    json items = json::array();
    items.push_back({{"id", "tent"}, {"kind", "event"}, {"status", "tentative"}, {"title", "Maybe"}});
    items.push_back({{"id", "c1"}, {"kind", "commitment"}, {"status", "active"}, {"title", "Send deck"}});
    items.push_back({{"id", "case"}, {"kind", "Event"}, {"status", "active"}, {"title", "Case differs"}});
    items.push_back({{"id", 7}, {"kind", "event"}, {"status", "active"}, {"title", "Numeric id"}, {"starts_at", 5}});
    for (int i = 0; i < 12; ++i)
        items.push_back({{"id", "e" + std::to_string(i)},
                         {"kind", "event"},
                         {"status", "active"},
                         {"title", "Standup"},
                         {"participants", "Ann"},
                         {"starts_at", 100 + i},
                         {"summary", "not offered"}});
    const json meetings = candidate_meetings({{"items", items}, {"notice", "n"}});
    ASSERT_EQ(meetings.size(), 10u);
    EXPECT_EQ(meetings[0], (json{{"id", 7}, {"participants", nullptr}, {"starts_at", 5}, {"status", "active"},
                                 {"title", "Numeric id"}}));
    EXPECT_EQ(meetings[1].dump(),
              R"({"id":"e0","participants":"Ann","starts_at":100,"status":"active","title":"Standup"})");
    EXPECT_EQ(meetings[9]["id"], "e8");
    const auto ids = candidate_meeting_ids(meetings);
    ASSERT_EQ(ids.size(), 9u);
    EXPECT_EQ(ids.front(), "e0");
    for (const json& report : {json(nullptr), json{{"items", "x"}}, json::array({items})})
        EXPECT_TRUE(candidate_meetings(report).empty()) << report.dump().substr(0, 40);
}

}  // namespace
}  // namespace tarnwick::promises

#include "daemon/db/open_loop_reads.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/db/store_fixture.h"

namespace tarnwick::db {
namespace {

class OpenLoopReads : public testing::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        if (HasFatalFailure()) return;
        write_sql(
            "INSERT INTO open_loops(loop_id, summary, status, first_seen_at, last_seen_at, dedupe_key, state_revision, "
            "state_updated_at, canonical_id, promise_json, todo_id, evidence_snapshot_ids) VALUES "
            "('promise', 'Send the deck', 'open', 10, 50, 'a', 2, NULL, NULL, '{\"owner\":\"user\"}', 7, "
            "'[\"s1\",\"s2\"]'), "
            "('done', 'Book the room', 'done', 10, 40, 'b', 3, 45, NULL, NULL, 8, '[\"s3\", 4]'), "
            "('dismissed', 'Reply to Ann', 'dismissed', 10, 60, 'c', 1, 61, NULL, NULL, NULL, 'not json'), "
            "('merged', 'Book a room', 'done', 10, 70, 'd', 3, 71, 'done', NULL, 8, '[]'), "
            "('unrecorded', 'Old close', 'done', 10, 80, 'e', 0, NULL, NULL, NULL, 9, '[]');");
    }
};

TEST_F(OpenLoopReads, ALoopIsReadByItsIdAndAnUnknownIdFindsNothing) {
    struct Case {
        const char* id;
        bool promise;
        std::vector<std::string> evidence;
    };
    const Case cases[] = {
        {"promise", true, {"s1", "s2"}},
        {"done", false, {}},       // a list with something other than ids
        {"dismissed", false, {}},  // not a list at all
        {"gone", false, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.id);
        auto promise = read([&](Connection& c) { return promise_loop_exists(c, k.id); });
        ASSERT_TRUE(promise.has_value()) << promise.error().to_string();
        EXPECT_EQ(*promise, k.promise);
        auto evidence = read([&](Connection& c) { return loop_evidence_snapshot_ids(c, k.id); });
        ASSERT_TRUE(evidence.has_value()) << evidence.error().to_string();
        EXPECT_EQ(*evidence, k.evidence);
    }

    struct StateCase {
        const char* id;
        std::optional<std::int64_t> revision;
        std::optional<std::string> status;
        bool is;
    };
    const StateCase states[] = {
        {"done", 3, "done", true},       {"done", 2, "done", false},   {"done", 3, "open", false},
        {"merged", 3, "done", false},    {"done", std::nullopt, "done", false},
        {"done", 3, std::nullopt, false}, {"gone", 0, "open", false},
    };
    for (const auto& k : states) {
        SCOPED_TRACE(std::string(k.id) + " " + std::to_string(k.revision.value_or(-1)) + " " + k.status.value_or("-"));
        auto is = read([&](Connection& c) { return loop_state_is(c, k.id, k.revision, k.status); });
        ASSERT_TRUE(is.has_value()) << is.error().to_string();
        EXPECT_EQ(*is, k.is);
    }
}

TEST_F(OpenLoopReads, TheClosedLoopsAndTheToDosLinksFollowTheTable) {
    auto closed = read([](Connection& c) { return recently_closed_loops(c); });
    ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
    // Newest seen first; a merged loop, an open one and a close with no
    // recorded time are left out.
    EXPECT_EQ(*closed, (std::vector<OpenLoopState>{{"dismissed", "Reply to Ann", "dismissed", 1, 61},
                                                   {"done", "Book the room", "done", 3, 45}}));

    auto links = read([](Connection& c) { return todo_loop_links(c); });
    ASSERT_TRUE(links.has_value()) << links.error().to_string();
    // To-do 8 goes to the first loop that names it; the merged one names its root.
    EXPECT_EQ(*links, (std::unordered_map<std::int64_t, std::string>{{7, "promise"}, {8, "done"}, {9, "unrecorded"}}));
}


TEST_F(OpenLoopReads, TheWorkListHoldsTheLoopsOfTheirOwnThatMatchTheQuery) {
    write_sql(
        "UPDATE open_loops SET kind='task', project='Launch', person='Ann', confidence=0.5, evidence='I will send it', "
        "explanation='said in a mail', due_at=900, source_kind='mail', confirmed_at=55 WHERE loop_id='promise';"
        "INSERT INTO open_loops(loop_id, summary, status, first_seen_at, last_seen_at, dedupe_key, kind) VALUES "
        "('later', 'Water the plants', 'open', 5, 90, 'f', 'task'), "
        "('aged', 'Call the bank', 'aged', 5, 95, 'g', 'task');");
    struct Case {
        bool with_closed;
        const char* query;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        // Open first, with a due time before none, then latest seen; merged
        // and aged loops never.
        {false, "", {"promise", "later"}},
        {true, "", {"promise", "later", "unrecorded", "dismissed", "done"}},
        {true, "ANN", {"promise", "dismissed"}},  // the person of one, the summary of the other
        {true, "launch", {"promise"}},            // its project
        {false, "room", {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.query);
        auto loops = read([&](Connection& c) { return work_list_loops(c, k.with_closed, k.query); });
        ASSERT_TRUE(loops.has_value()) << loops.error().to_string();
        std::vector<std::string> ids;
        for (const auto& l : *loops) ids.push_back(l.loop_id);
        EXPECT_EQ(ids, k.ids);
    }
    auto loops = read([](Connection& c) { return work_list_loops(c, false, "deck"); });
    ASSERT_TRUE(loops.has_value() && loops->size() == 1u);
    OpenLoopState want;
    want.loop_id = "promise";
    want.summary = "Send the deck";
    want.status = "open";
    want.state_revision = 2;
    want.kind = "task";
    want.project = "Launch";
    want.person = "Ann";
    want.confidence = 0.5;
    want.first_seen_at = 10;
    want.last_seen_at = 50;
    want.evidence = "I will send it";
    want.explanation = "said in a mail";
    want.todo_id = 7;
    want.due_at = 900;
    want.source_kind = "mail";
    want.promise_json = "{\"owner\":\"user\"}";
    want.evidence_snapshot_ids = "[\"s1\",\"s2\"]";
    want.confirmed_at = 55;
    EXPECT_EQ(loops->front(), want);
}

TEST_F(OpenLoopReads, TheUsersOpenPromisesFromAnItemComeNewestFirstUntilTheVisitorStops) {
    write_sql(
        "INSERT INTO open_loops(loop_id, summary, status, first_seen_at, last_seen_at, dedupe_key, person, "
        "promise_json, canonical_id) VALUES "
        "('p1', 'Send the deck', 'open', 1, 100, 'p1', 'Ann', '{\"attention_id\":\"a1\"}', NULL), "
        "('p2', 'Call Bo', 'aged', 1, 200, 'p2', NULL, '{\"attention_id\":\"a2\",\"owner\":\"user\"}', NULL), "
        "('p3', 'Their promise', 'open', 1, 300, 'p3', 'Cy', '{\"attention_id\":\"a3\",\"owner\":\"other\"}', NULL), "
        "('p4', 'No item', 'open', 1, 400, 'p4', 'Di', '{}', NULL), "
        "('p5', 'Closed', 'done', 1, 500, 'p5', 'Ed', '{\"attention_id\":\"a5\"}', NULL), "
        "('p6', 'Merged', 'open', 1, 600, 'p6', 'Fa', '{\"attention_id\":\"a6\"}', 'p1');");
    std::vector<std::string> seen;
    auto all = read([&](Connection& c) {
        return each_open_user_promise(c, [&](const UserPromise& p) {
            seen.push_back(p.attention_id + ":" + p.summary + ":" + p.person);
            return true;
        });
    });
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    EXPECT_EQ(seen, (std::vector<std::string>{"a2:Call Bo:", "a1:Send the deck:Ann"}));
    std::size_t visits = 0;
    auto stopped = read([&](Connection& c) {
        return each_open_user_promise(c, [&](const UserPromise&) { return ++visits < 1; });
    });
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(visits, 1u);
}

}  // namespace
}  // namespace tarnwick::db

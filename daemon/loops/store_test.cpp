#include "daemon/loops/store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "daemon/db/sqlite.h"
#include "daemon/loops/test_support.h"

namespace tarnwick::loops {
namespace {

class LoopStore : public testing::LoopDb {
protected:
    std::vector<std::string> open_ids(std::int64_t limit = 30) {
        auto r = db_->read([&](db::Connection& c) { return list_open_loops(c, limit); });
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        std::vector<std::string> out;
        for (const auto& l : r.value_or(std::vector<LoopRecord>{})) out.push_back(l.loop_id);
        return out;
    }
    LoopRecord one(const std::string& id) {
        auto r = db_->read([&](db::Connection& c) -> Result<std::vector<LoopRecord>> {
            auto st = TW_TRY(c.prepare("SELECT " + kLoopColumns + " FROM open_loops WHERE loop_id = ?1"));
            TW_TRY(st.bind_all(id));
            std::vector<LoopRecord> out;
            while (auto row = TW_TRY(read_loop_row(st))) out.push_back(std::move(*row));
            return out;
        });
        EXPECT_TRUE(r.has_value() && r->size() == 1) << (r ? "" : r.error().to_string());
        return r && !r->empty() ? r->front() : LoopRecord{};
    }
};

TEST_F(LoopStore, ListingsSkipAliasesAndOrderBySeenTimes) {
    add_loop({.loop_id = "a", .first_seen_at = 10, .last_seen_at = 50});
    add_loop({.loop_id = "b", .first_seen_at = 20, .last_seen_at = 50});
    add_loop({.loop_id = "c", .last_seen_at = 60});
    add_loop({.loop_id = "alias", .status = "open", .last_seen_at = 99, .canonical_id = "c"});
    add_loop({.loop_id = "done", .status = "done", .last_seen_at = 70});
    add_loop({.loop_id = "gone", .status = "dismissed", .last_seen_at = 80});
    add_loop({.loop_id = "aged", .status = "aged", .last_seen_at = 90});
    add_loop({.loop_id = "done-alias", .status = "done", .last_seen_at = 95, .canonical_id = "c"});
    EXPECT_EQ(open_ids(), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_TRUE(open_ids(0).empty());
    auto closed = db_->read([&](db::Connection& c) { return list_recent_closed_loops(c); });
    ASSERT_TRUE(closed.has_value());
    ASSERT_EQ(closed->size(), 2u);
    EXPECT_EQ((*closed)[0].loop_id, "gone");
    EXPECT_EQ((*closed)[1].loop_id, "done");

    // The unique indexes hold: one row per dedupe key, one promise loop per attention item.
    add_loop({.loop_id = "k1", .dedupe_key = "send report"});
    auto dup = db_->write([&](db::Connection& c) {
        return c.exec("INSERT INTO open_loops(loop_id, summary, first_seen_at, last_seen_at, dedupe_key) "
                      "VALUES ('k2','x',1,1,'send report')");
    });
    EXPECT_FALSE(dup.has_value());
    add_loop({.loop_id = "p1", .promise_json = R"({"attention_id":"att1"})"});
    auto twice = db_->write([&](db::Connection& c) {
        return c.exec("INSERT INTO open_loops(loop_id, summary, first_seen_at, last_seen_at, promise_json) "
                      "VALUES ('p2','x',1,1,'{\"attention_id\":\"att1\"}')");
    });
    EXPECT_FALSE(twice.has_value());
    db_->read([&](db::Connection& c) {
        EXPECT_TRUE(is_plain_loop(c, "a"));
        EXPECT_FALSE(is_plain_loop(c, "p1"));
        EXPECT_FALSE(is_plain_loop(c, "nope"));
        return 0;
    });
}

TEST_F(LoopStore, RowReaderFindsTheSourceSnapshotAndExplanation) {
    add_snapshot("s1", "Can you send the Q3 numbers by Friday?", 100, "https://mail.example/x");
    add_snapshot("s2", "Reminder: Can you send the Q3 numbers by Friday? thanks", 200, std::nullopt, "Slack", "general");
    add_snapshot("s3", "unrelated", 300);
    add_loop({.loop_id = "l", .evidence_snapshot_ids = R"(["s1","s2","s3"])",
              .evidence = "send the Q3 numbers", .explanation = "Ann asked"});
    add_loop({.loop_id = "empty", .evidence_snapshot_ids = R"(["s1"])"});
    add_loop({.loop_id = "nowhere", .evidence_snapshot_ids = R"(["s3"])", .evidence = "send the Q3 numbers"});
    auto l = one("l");
    ASSERT_TRUE(l.source.has_value());
    EXPECT_EQ(*l.source, (LoopSource{"Slack", "general", 200, ""}));
    EXPECT_EQ(l.explanation, "Ann asked");
    EXPECT_EQ(l.dedupe_key, "l");
    EXPECT_FALSE(one("empty").source.has_value());
    EXPECT_FALSE(one("nowhere").source.has_value());

    // A promise loop explains itself by its attention item, when the evidence agrees.
    sql("INSERT INTO attention_items(item_id, kind, title, participants, summary, evidence, status, source_snapshot_id, "
        "observed_at, updated_at) VALUES ('att', 'commitment', 't', 'Ann', 'Ann waits for the numbers', "
        "'send the Q3 numbers', 'active', 's1', 1, 1)");
    add_loop({.loop_id = "p", .evidence = "send the Q3 numbers", .explanation = "own text",
              .promise_json = R"({"attention_id":"att"})"});
    add_loop({.loop_id = "q", .dedupe_key = "q-key", .evidence = "other words", .explanation = "own text",
              .promise_json = R"({"attention_id":"att2"})"});
    EXPECT_EQ(one("p").explanation, "Ann waits for the numbers");
    EXPECT_EQ(one("q").explanation, "");
    EXPECT_EQ(one("q").dedupe_key, "q-key");

    // Confidence stored as an integer reads as a number; a date-only due time is flagged.
    sql("UPDATE open_loops SET confidence = 1 WHERE loop_id = 'l'");
    EXPECT_DOUBLE_EQ(one("l").confidence, 1.0);
    EXPECT_FALSE(one("l").due_date_only);
}

TEST(LoopSourceJson, ReadsOnlyTheExpectedObject) {
    EXPECT_EQ(parse_loop_source(R"( {"app":"A","window_title":"T","captured_at":5,"extra":1} )"),
              (LoopSource{"A", "T", 5, ""}));
    for (const char* bad : {R"({"app":"A","window_title":"T","captured_at":5.5})", R"({"app":1,"window_title":"T","captured_at":5})",
                            R"({"app":"A","captured_at":5})", R"({"app":"A","window_title":"T","captured_at":5} x)", "[]"})
        EXPECT_FALSE(parse_loop_source(bad).has_value()) << bad;
}

TEST(LoopJson, NullsForAbsentFieldsAndFixedPromiseOrder) {
    LoopRecord l;
    l.loop_id = "x";
    auto j = loop_record_json(l);
    EXPECT_EQ(j.size(), 17u);
    for (const char* k : {"project", "person", "todo_id", "due_at", "source"}) EXPECT_TRUE(j[k].is_null()) << k;
    EXPECT_EQ(j["due_date_only"], false);
    EXPECT_EQ(j.dump().substr(0, 15), R"({"confidence":0)");

    PromiseView p{"id", "Send \"it\"", std::nullopt, "open", std::nullopt, std::nullopt, 7, std::nullopt, R"({"owner":"user"})"};
    EXPECT_EQ(loop_todo_json({p}),
              R"([{"loop_id":"id","summary":"Send \"it\"","person":null,"status":"open","due_at":null,"first_seen_at":7,)"
              R"("todo_id":null,"state":{"owner":"user"}}])");
    p.due_local = "2025-03-07";
    p.due_at = 9;
    EXPECT_NE(loop_todo_json({p}).find(R"("due_at":9,"due_local":"2025-03-07","first_seen_at")"), std::string::npos);
    EXPECT_EQ(loop_todo_json({}), "[]");
}

TEST_F(LoopStore, AliasChainsResolveAndCyclesFail) {
    add_loop({.loop_id = "a", .canonical_id = "b"});
    add_loop({.loop_id = "b", .canonical_id = "c"});
    add_loop({.loop_id = "c"});
    add_loop({.loop_id = "x", .canonical_id = "y"});
    add_loop({.loop_id = "y", .canonical_id = "x"});
    db_->read([&](db::Connection& c) {
        EXPECT_EQ(*resolve_canonical_loop_id(c, "a"), "c");
        EXPECT_EQ(*resolve_canonical_loop_id(c, "todo:4"), "todo:4");
        auto cyc = resolve_canonical_loop_id(c, "x");
        EXPECT_FALSE(cyc.has_value());
        if (!cyc) {
            EXPECT_EQ(cyc.error().message(), "work alias cycle");
        }
        return 0;
    });
}

TEST_F(LoopStore, ClosedLoopsHideTheFlagsTheyAccountedFor) {
    sql("INSERT INTO salient_flags(kind, text, snapshot_id, period_key, created_at) VALUES "
        "('TODO', 'I will send the deck to Ann', 's1', 'h1', 10), ('QUESTION', 'short', 's1', 'h1', 11), "
        "('DECISION', 'send the deck', 's1', 'h1', 12), ('COMMITMENT', 'no snapshot here', NULL, 'h1', 13)");
    add_loop({.loop_id = "d", .status = "done", .evidence_snapshot_ids = R"(["s1"])", .evidence = "send the deck"});  // 13 chars
    auto kinds = [&] {
        auto r = db_->read([&](db::Connection& c) { return list_open_commitment_flags(c, 20); });
        std::vector<std::string> out;
        for (const auto& f : r.value_or(std::vector<SalientFlag>{})) out.push_back(f.kind);
        return out;
    };
    EXPECT_EQ(kinds(), (std::vector<std::string>{"COMMITMENT", "QUESTION"}));
    sql("UPDATE open_loops SET status = 'aged'");
    EXPECT_EQ(kinds(), (std::vector<std::string>{"COMMITMENT", "QUESTION", "TODO"}));
    // 11 characters of evidence never hide a flag.
    sql("UPDATE open_loops SET status = 'done', evidence = 'send the de'");
    EXPECT_EQ(kinds().size(), 3u);
    auto limited = db_->read([&](db::Connection& c) { return list_open_commitment_flags(c, 1); });
    ASSERT_EQ(limited->size(), 1u);
    EXPECT_EQ((*limited)[0].created_at, 13);
}

TEST_F(LoopStore, LoopUnchangedSeesEveryContentChange) {
    add_loop({.loop_id = "l", .last_seen_at = 50, .state_revision = 2});
    auto unchanged = [&](std::optional<std::int64_t> rev, std::optional<std::int64_t> seen, std::optional<std::int64_t> due) {
        return *db_->read([&](db::Connection& c) { return loop_unchanged(c, "l", rev, seen, due); });
    };
    EXPECT_TRUE(unchanged(2, 50, std::nullopt));
    EXPECT_FALSE(unchanged(std::nullopt, 50, std::nullopt));
    EXPECT_FALSE(unchanged(2, 50, 7));
    sql("INSERT INTO todos(todo_id, text, created_at) VALUES (1, 't', 1)");
    sql("UPDATE open_loops SET todo_id = 1");
    EXPECT_TRUE(unchanged(2, 50, std::nullopt));
    sql("UPDATE todos SET done = 1");
    EXPECT_FALSE(unchanged(2, 50, std::nullopt));
    sql("UPDATE todos SET done = 0; UPDATE open_loops SET state_revision = 3");
    EXPECT_FALSE(unchanged(2, 50, std::nullopt));
}

}  // namespace
}  // namespace tarnwick::loops

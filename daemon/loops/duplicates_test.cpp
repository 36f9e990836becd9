// Folding promise loops that describe the same work, through the tidying
// job with the shared consolidation filled in as the wiring does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/db/loop_duplicates.h"
#include "daemon/loops/test_support.h"
#include "daemon/loops/tidy.h"

namespace tarnwick::loops {
namespace {

using testing::LoopRow;

const std::string kQuote = "I will send the signed contract to Bo by Friday";
constexpr std::int64_t kDuplicatesNow = 5000;
const identity::UserIdentity kNobody;

std::string promise(const std::string& attention, const std::vector<db::Evidence>& evidence, std::int64_t revision = 1) {
    db::PromiseState p;
    p.attention_id = attention;
    p.evidence = evidence;
    p.revision = revision;
    return p.serialize();
}

LoopRow loop(const std::string& id, const std::string& quote = kQuote) {
    LoopRow r;
    r.loop_id = id;
    r.summary = "Contract for " + id;
    r.person = "Bo";
    r.evidence = quote;
    r.first_seen_at = 1000;
    r.last_seen_at = 1100;
    r.evidence_snapshot_ids = "[\"s-" + id + "\"]";
    r.promise_json = promise("att-" + id, {{"s-" + id, quote, "progress"}});
    return r;
}

class Duplicates : public testing::LoopDb {
protected:
    Result<std::int64_t> fold() {
        return db_->write([](db::Connection& c) { return db::consolidate_duplicates(c, kDuplicatesNow, kNobody); });
    }
    std::string canonical(const std::string& id) {
        auto v = strings("SELECT COALESCE(canonical_id,'-') || '|' || status FROM open_loops WHERE loop_id='" + id + "'");
        return v.empty() ? "?" : v[0];
    }
};

TEST_F(Duplicates, TheConfirmedLoopSurvivesAndTakesOverTheDuplicate) {
    auto a = loop("a");
    auto b = loop("b");
    b.first_seen_at = 900;  // seen earlier, but a is confirmed
    b.due_at = 9000;
    b.project = "Deal";
    a.confirmed_at = 1200;
    add_loop(a);
    add_loop(b);
    sql("INSERT INTO meta(key,value) VALUES ('work_settings:b','{\"x\":1}'), ('work_attention:b','{\"at\":7}')");
    auto folded = fold();
    ASSERT_TRUE(folded.has_value()) << folded.error().to_string();
    EXPECT_EQ(*folded, 1);
    EXPECT_EQ(canonical("b"), "a|aged");
    EXPECT_EQ(canonical("a"), "-|open");
    EXPECT_EQ(strings("SELECT due_at || '|' || project || '|' || first_seen_at || '|' || evidence_snapshot_ids FROM "
                      "open_loops WHERE loop_id='a'"),
              std::vector<std::string>{"9000|Deal|900|[\"s-a\",\"s-b\"]"});
    auto doc = db_->read([](db::Connection& c) { return db::load_promise_state(c, "a"); });
    ASSERT_TRUE(doc.has_value() && doc->has_value());
    EXPECT_EQ((*doc)->attention_ids, std::vector<std::string>{"att-b"});
    EXPECT_EQ((*doc)->revision, 2);
    EXPECT_EQ(strings("SELECT value FROM meta WHERE key IN ('work_settings:a','work_attention:a','work_merge:b') ORDER BY key"),
              (std::vector<std::string>{"{\"at\":7}", "{\"at\":5000,\"canonical_id\":\"a\",\"reason\":\"matching evidence "
                                                      "or title with agreeing counterparties\"}",
                                        "{\"x\":1}"}));
    // A second pass finds nothing more to fold.
    EXPECT_EQ(*fold(), 0);
}

TEST_F(Duplicates, StatusesDatesAndFieldsThatDisagreeKeepLoopsApart) {
    struct Case {
        const char* name;
        std::function<void(LoopRow&, LoopRow&)> change;
        bool merged;
        const char* survivor;
    } cases[] = {
        {"same", [](LoopRow&, LoopRow&) {}, true, "x"},
        {"done survives over open", [](LoopRow&, LoopRow& y) { y.status = "done"; }, true, "y"},
        {"done and dismissed", [](LoopRow& x, LoopRow& y) { x.status = "dismissed"; y.status = "done"; }, false, ""},
        {"two done", [](LoopRow& x, LoopRow& y) { x.status = "done"; y.status = "done"; }, true, "x"},
        {"confirmed with other statuses",
         [](LoopRow& x, LoopRow& y) { x.confirmed_at = 1; y.confirmed_at = 2; y.status = "done"; }, false, ""},
        {"due dates differ", [](LoopRow& x, LoopRow& y) { x.due_at = 9000; y.due_at = 9001; }, false, ""},
        {"projects differ", [](LoopRow& x, LoopRow& y) { x.project = "A"; y.project = "B"; }, false, ""},
        {"one project", [](LoopRow& x, LoopRow&) { x.project = "A"; }, true, "x"},
        {"other people", [](LoopRow&, LoopRow& y) { y.person = "Cy"; }, false, ""},
        {"far apart", [](LoopRow&, LoopRow& y) { y.first_seen_at = 1100 + 1209601; y.last_seen_at = y.first_seen_at; }, false, ""},
        {"other words", [](LoopRow&, LoopRow& y) { y.evidence = "Completely different obligation text here"; y.promise_json = promise("att-y", {}); }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM open_loops; DELETE FROM meta WHERE key LIKE 'work_%'");
        auto x = loop("x"), y = loop("y");
        y.first_seen_at = 1050;
        c.change(x, y);
        add_loop(x);
        add_loop(y);
        auto folded = fold();
        ASSERT_TRUE(folded.has_value()) << folded.error().to_string();
        EXPECT_EQ(*folded, c.merged ? 1 : 0);
        if (c.merged) {
            const std::string dup = std::string(c.survivor) == "x" ? "y" : "x";
            EXPECT_EQ(canonical(dup), std::string(c.survivor) + "|aged");
        }
    }
}

TEST_F(Duplicates, ChainsFoldIntoOneSurvivorAndAFailedPassKeepsNothing) {
    // c matches only b's title; b matches a's evidence. All end under a.
    auto a = loop("a");
    a.status = "done";
    a.todo_id = 1;
    auto b = loop("b");
    b.summary = "Send the signed contract over to Bo";
    b.todo_id = 2;
    auto c = loop("c", "Another quote that shares no words at all");
    c.summary = "send the signed contract over to bo";
    sql("INSERT INTO todos(todo_id, text, done, created_at) VALUES (1, 'a', 0, 1), (2, 'b', 0, 1)");
    add_loop(a);
    add_loop(b);
    add_loop(c);
    sql("INSERT INTO meta(key,value) VALUES ('work_merge:c','{}')");
    EXPECT_FALSE(fold().has_value());  // the merge record of c exists: the whole pass rolls back
    EXPECT_EQ(canonical("b"), "-|open");

    sql("DELETE FROM meta WHERE key='work_merge:c'");
    ASSERT_EQ(*fold(), 2);
    EXPECT_EQ(canonical("b"), "a|aged");
    EXPECT_EQ(canonical("c"), "a|aged");
    EXPECT_EQ(count("SELECT count(*) FROM todos WHERE done=1 AND completed_at=5000"), 2);
}

TEST_F(Duplicates, TidyingReportsWhatWasFolded) {
    add_loop(loop("a"));
    add_loop(loop("b"));
    add_loop(loop("c"));
    Hooks h;
    std::vector<std::pair<std::string, EventProps>> events;
    h.telemetry = [&](std::string_view name, EventProps props) { events.emplace_back(std::string(name), std::move(props)); };
    h.fold_duplicates = [](db::Connection& c, std::int64_t now) { return db::consolidate_duplicates(c, now, kNobody); };
    auto counts = db_->write([&](db::Connection& c) { return tidy_loops(c, h, kDuplicatesNow); });
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    EXPECT_EQ(counts->folded, 2);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "task_tidy");
    EXPECT_EQ(events[0].second, (EventProps{{"aged", "0"}, {"merged", "2"}}));
}

}  // namespace
}  // namespace tarnwick::loops

#include "daemon/work/rebuild.h"

#include <gtest/gtest.h>

#include "daemon/db/schema.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/test_support.h"

namespace tarnwick::work_rebuild {
namespace {

using nlohmann::json;
using db::testing::count;
using db::testing::exec;

constexpr std::int64_t kNow = 1'800'000'000;
// SHA-256 of nothing: the fingerprint of a claim without usable terms.
constexpr const char* kEmptyFingerprint = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(RebuildPlan, ReadsTheObjectAndArrayForms) {
    const std::string base = R"("baseline":[{"loop_id":"a"}],"keep_ids":["a"],"evidence_receipts":[])";
    auto p = Plan::from_json(" \n{\"reviewed_at\":-7," + base + ",\"comment\":\"why\"}\t\r\n");
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->reviewed_at, -7);
    EXPECT_EQ(p->keep_ids, std::vector<std::string>{"a"});
    EXPECT_TRUE(p->duplicate_of.empty());

    auto with_map = Plan::from_json("{\"duplicate_of\":{\"b\":\"a\"},\"reviewed_at\":5," + base + "}");
    ASSERT_TRUE(with_map) << with_map.error().to_string();
    EXPECT_EQ(with_map->duplicate_of, (std::map<std::string, std::string>{{"b", "a"}}));

    auto arr = Plan::from_json(R"([9, [{"loop_id":"a"}], [], [{}]])");
    ASSERT_TRUE(arr) << arr.error().to_string();
    EXPECT_EQ(arr->reviewed_at, 9);
    EXPECT_EQ(arr->evidence_receipts.size(), 1u);
    auto arr5 = Plan::from_json(R"([9, [], [], [], {"x":"y"}])");
    ASSERT_TRUE(arr5) << arr5.error().to_string();
    EXPECT_EQ(arr5->duplicate_of.at("x"), "y");
}

TEST(RebuildPlan, ReadingErrorsNameTheProblem) {
    const std::string rest = R"("baseline":[],"keep_ids":[],"evidence_receipts":[])";
    struct Case {
        std::string in, want;
    } cases[] = {
        {"{\"reviewed_at\":\"5\"," + rest + "}", "invalid type: string \"5\", expected a whole number"},
        {"{\"reviewed_at\":1.5," + rest + "}", "invalid type: floating point `1.5`, expected a whole number"},
        {"{\"reviewed_at\":9223372036854775808," + rest + "}",
         "invalid value: integer `9223372036854775808`, expected a whole number"},
        {"{\"reviewed_at\":1,\"keep_ids\":[]," + rest + "}", "duplicate field `keep_ids`"},
        {R"({"reviewed_at":1,"baseline":[],"keep_ids":[]})", "missing field `evidence_receipts`"},
        {"{\"reviewed_at\":1," + rest + ",\"duplicate_of\":{\"a\":1}}", "invalid type: integer `1`, expected a string"},
        {"{\"reviewed_at\":1," + rest + ",\"duplicate_of\":[]}", "invalid type: list, expected an object"},
        {R"({"reviewed_at":1,"baseline":{},"keep_ids":[],"evidence_receipts":[]})",
         "invalid type: object, expected a list"},
        {"[1, [], []]", "invalid length 3, expected record Plan with 5 elements"},
        {"[1, [], [], [], {}, 6]", "invalid length 6, expected fewer elements in array"},
        {"\"plan\"", "invalid type: string \"plan\", expected record Plan"},
        {"{\"reviewed_at\":1," + rest + "} x", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto r = Plan::from_json(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().to_string(), c.want) << c.in;
    }
    EXPECT_FALSE(Plan::from_json(""));
    EXPECT_FALSE(Plan::from_json("{\"reviewed_at\":1,"));
}

class Rebuild : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = db::Connection::open(dir / "t.db");
        ASSERT_TRUE(c) << c.error().to_string();
        conn = std::move(*c);
        auto m = db::schema::migrate(conn);
        ASSERT_TRUE(m) << m.error().to_string();
        exec(conn,
             "INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) "
             "VALUES('snap','x','Mail','w',1,1)");
    }

    struct Loop {
        std::string id;
        std::string source_kind = "promise";
        std::string evidence = "I will send the revised Q3 budget to Ann by Friday";
        std::optional<std::string> person = "Ann Lee";
        std::optional<std::string> promise_json;
        std::optional<std::int64_t> due_at;
    };
    void insert(const Loop& l) {
        auto st = conn.prepare(
            "INSERT INTO open_loops(loop_id,summary,source_kind,person,due_at,first_seen_at,last_seen_at,evidence,"
            "promise_json) VALUES(?1,'Send budget',?2,?3,?4,10,20,?5,?6)");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind_all(l.id, l.source_kind, l.person, l.due_at, l.evidence, l.promise_json));
        ASSERT_TRUE(st->run());
    }
    // The row as the preparing tool would have recorded it.
    json baseline(const std::string& id) {
        auto st = conn.prepare("SELECT * FROM open_loops WHERE loop_id=?1");
        EXPECT_TRUE(st && st->bind(1, id));
        auto has = st->step();
        EXPECT_TRUE(has && *has) << id;
        json row = json::object();
        for (int i = 0; i < st->column_count(); ++i) {
            if (st->is_null(i)) row[st->column_name(i)] = nullptr;
            else if (auto n = st->int64(i); n && st->column_type(i) == 1) row[st->column_name(i)] = *n;
            else if (st->column_type(i) == 2) row[st->column_name(i)] = *st->real(i);
            else row[st->column_name(i)] = *st->text(i);
        }
        return row;
    }
    static json check_for(const std::string& id) {
        json claim = {{"id", id},   {"kind", "work"},   {"title", "t"},
                      {"statement", ""}, {"state", nullptr}, {"terms", json::array()},
                      {"source_snapshot_ids", json::array()}};
        return {{"claim", claim},
                {"as_of", kNow - 10},
                {"sources", json::array()},
                {"matching_sources", 0},
                {"fingerprint", kEmptyFingerprint}};
    }
    static json receipt(const std::vector<std::pair<std::string, std::string>>& verdicts) {
        json checks = json::array(), assessments = json::array();
        for (const auto& [id, status] : verdicts) {
            checks.push_back(check_for(id));
            json a = {{"id", id}, {"status", status}};
            if (status == "unverified") a["reason"] = "review_validation_failed";
            assessments.push_back(a);
        }
        return {{"evidence_checks", checks}, {"evidence_assessments", assessments}};
    }

    // Three promises: a kept, b its duplicate, c dropped (with a commitment).
    Plan three_row_plan() {
        insert({.id = "a"});
        insert({.id = "b", .evidence = "i will send the revised Q3 budget to Ann by Friday!!"});
        insert({.id = "c",
                .source_kind = "consolidator",
                .evidence = "something else",
                .promise_json = R"({"attention_id":"att-c","evidence":[{"quote":"q"}]})"});
        exec(conn,
             "INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,status,"
             "source_snapshot_id,observed_at,updated_at) VALUES"
             "('att-c','commitment','t','','s','e','active','snap',1,1),"
             "('att-a','commitment','t','','s','e','active','snap',1,1)");
        Plan p;
        p.reviewed_at = kNow - 100;
        p.baseline = {baseline("a"), baseline("b"), baseline("c")};
        p.keep_ids = {"a"};
        p.duplicate_of = {{"b", "a"}};
        p.evidence_receipts = {receipt({{"a", "supported"}, {"b", "supported"}}), receipt({{"c", "disqualified"}})};
        return p;
    }
    std::vector<std::string> loop_ids() { return db::testing::strings(conn, "SELECT loop_id FROM open_loops ORDER BY 1"); }

    db::testing::TempDir dir;
    db::Connection conn;
};

TEST_F(Rebuild, AcceptedPlanReplacesTheItemsAndRecordsWhatItDid) {
    Plan p = three_row_plan();
    const json kept_before = baseline("a");
    exec(conn,
         "INSERT INTO nudges(nudge_id,kind,scheduled_for,title,body,status,created_at,meta_json) VALUES"
         "('n1','promise_followup',1,'t','b','pending',1,'{}'),"
         "('n2','work_checkin',1,'t','b','ready',1,'{}'),"
         "('n3','promise_followup',1,'t','b','seen',1,'{}'),"
         "('n4','morning_brief',1,'Brief','body','ready',1,'{\"x\":1}'),"
         "('n5','evening_wrap',1,'Wrap','body','pending',1,'{\"x\":1}')");

    auto r = replace_inferred_work(conn, p, kNow);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->to_json().dump(),
              R"({"applied_at":1800000000,"briefs_to_regenerate":1,"cancelled_work_nudges":2,)"
              R"("closed_work_preserved":true,"duplicates_removed":1,"manual_todos_preserved":true,)"
              R"("previous_active":3,"removed":2,"retained":1,"reviewed_at":1799999900})");
    EXPECT_EQ(loop_ids(), std::vector<std::string>{"a"});
    EXPECT_EQ(baseline("a"), kept_before);
    EXPECT_EQ(db::testing::strings(conn, "SELECT item_id FROM attention_items ORDER BY 1"),
              std::vector<std::string>{"att-a"});
    EXPECT_EQ(db::testing::strings(conn, "SELECT nudge_id||':'||status FROM nudges ORDER BY 1"),
              (std::vector<std::string>{"n1:dismissed", "n2:dismissed", "n3:seen", "n4:pending", "n5:pending"}));
    EXPECT_EQ(db::testing::strings(conn, "SELECT title||'|'||body||'|'||meta_json FROM nudges WHERE nudge_id='n4'"),
              std::vector<std::string>{"||{}"});
    EXPECT_EQ(db::testing::strings(conn, "SELECT value FROM meta WHERE key='work_rebuild_last'"),
              std::vector<std::string>{r->to_json().dump()});
}

TEST_F(Rebuild, RefusedPlansChangeNothing) {
    const Plan good = three_row_plan();
    exec(conn, "INSERT INTO meta(key,value) VALUES('work_rebuild_last','earlier')");
    exec(conn, "INSERT INTO open_loops(loop_id,summary,source_kind,status,first_seen_at,last_seen_at) "
               "VALUES('done','d','promise','done',1,1),('user','u','user','open',1,1)");
    exec(conn, "INSERT INTO open_loops(loop_id,summary,source_kind,first_seen_at,last_seen_at,todo_id) "
               "VALUES('todo','t','promise',1,1,42)");

    struct Case {
        std::string name;
        std::function<void(Plan&)> change;
        std::string want;
    };
    auto row = [&](const std::string& id) { return baseline(id); };
    const std::vector<Case> cases = {
        {"future review", [](Plan& p) { p.reviewed_at = kNow + 1; }, "rebuild plan expired"},
        {"one day old", [](Plan& p) { p.reviewed_at = kNow - 86'400; }, "rebuild plan expired"},
        {"empty baseline", [](Plan& p) { p.baseline.clear(); }, "invalid rebuild size"},
        {"201 rows", [](Plan& p) { p.baseline.resize(201, p.baseline[0]); }, "invalid rebuild size"},
        {"kept twice", [](Plan& p) { p.keep_ids = {"a", "a"}; }, "duplicate retained item"},
        {"no id", [](Plan& p) { p.baseline[1].erase("loop_id"); }, "missing loop ID"},
        {"row twice", [](Plan& p) { p.baseline[2] = p.baseline[0]; }, "duplicate baseline item"},
        {"closed row", [&](Plan& p) { p.baseline.push_back(row("done")); }, "only inferred active work may be replaced"},
        {"to-do row", [&](Plan& p) { p.baseline.push_back(row("todo")); }, "only inferred active work may be replaced"},
        {"user row", [&](Plan& p) { p.baseline.push_back(row("user")); }, "not an inferred work source"},
        {"extra member", [](Plan& p) { p.baseline[0]["note"] = 1; }, "work schema changed since preparation"},
        {"gone row",
         [](Plan& p) {
             p.baseline[2]["loop_id"] = "zz";
         },
         "candidate disappeared since preparation"},
        {"moved", [](Plan& p) { p.baseline[1]["last_seen_at"] = 21; }, "candidate changed since preparation: b"},
        {"3 as 3.0", [](Plan& p) { p.baseline[1]["first_seen_at"] = 10.0; }, "candidate changed since preparation: b"},
        {"unknown kept", [](Plan& p) { p.keep_ids = {"a", "x"}; }, "unknown retained item"},
        {"duplicate of a removed row", [](Plan& p) { p.duplicate_of = {{"b", "c"}}; }, "invalid duplicate mapping"},
        {"kept duplicate", [](Plan& p) { p.keep_ids = {"a", "b"}; }, "invalid duplicate mapping"},
        {"duplicate without shared quote", [](Plan& p) { p.duplicate_of = {{"c", "a"}}; },
         "duplicate lacks matching scoped evidence or has conflicting settings"},
        {"no receipts", [](Plan& p) { p.evidence_receipts.clear(); },
         "incomplete evidence review coverage; no live reset performed"},
        {"unassessed row", [](Plan& p) { p.evidence_receipts.pop_back(); },
         "incomplete evidence review coverage; no live reset performed"},
        {"assessed twice", [](Plan& p) { p.evidence_receipts.push_back(receipt({{"c", "disqualified"}})); },
         "invalid assessment coverage"},
        {"no checks", [](Plan& p) { p.evidence_receipts[1]["evidence_checks"] = json::array(); },
         "missing source checks"},
        {"no assessments", [](Plan& p) { p.evidence_receipts[1].erase("evidence_assessments"); }, "missing assessments"},
        {"assessment without id", [](Plan& p) { p.evidence_receipts[1]["evidence_assessments"][0].erase("id"); },
         "missing assessment ID"},
        {"odd status", [](Plan& p) { p.evidence_receipts[1]["evidence_assessments"][0]["status"] = "maybe"; },
         "unknown review status"},
        {"unverified without reason",
         [](Plan& p) { p.evidence_receipts[1]["evidence_assessments"][0] = {{"id", "c"}, {"status", "unverified"}}; },
         "missing failed-review reason"},
        {"assessment without check", [](Plan& p) { p.evidence_receipts[1]["evidence_checks"][0]["claim"]["id"] = "a"; },
         "assessment has no source check"},
        {"kept but uncertain", [](Plan& p) { p.evidence_receipts[0] = receipt({{"a", "uncertain"}, {"b", "supported"}}); },
         "retained items must match reviewed support"},
        {"duplicate disqualified",
         [](Plan& p) { p.evidence_receipts[0] = receipt({{"a", "supported"}, {"b", "disqualified"}}); },
         "retained items must match reviewed support"},
        {"removed but supported", [](Plan& p) { p.evidence_receipts[1] = receipt({{"c", "supported"}}); },
         "retained items must match reviewed support"},
        {"new raw evidence",
         [](Plan& p) { p.evidence_receipts[1]["evidence_checks"][0]["claim"]["terms"] = {"x"}; },
         "new raw evidence requires a fresh review"},
        {"bad cached value on a kept row", [](Plan& p) { p.baseline[0]["evidence"] = true; },
         "candidate changed since preparation: a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plan p = good;
        c.change(p);
        auto r = replace_inferred_work(conn, p, kNow);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.want);
        EXPECT_EQ(loop_ids(), (std::vector<std::string>{"a", "b", "c", "done", "todo", "user"}));
        EXPECT_EQ(count(conn, "SELECT count(*) FROM attention_items"), 2);
        EXPECT_EQ(db::testing::strings(conn, "SELECT value FROM meta WHERE key='work_rebuild_last'"),
                  std::vector<std::string>{"earlier"});
        EXPECT_FALSE(conn.in_transaction());
    }
}

TEST_F(Rebuild, PlanStaysValidForOneDayLessOneSecond) {
    Plan p = three_row_plan();
    p.reviewed_at = kNow - 86'399;
    EXPECT_TRUE(replace_inferred_work(conn, p, kNow));
}

TEST_F(Rebuild, ABrokenPromiseRecordOnARemovedRowFailsTheWholePlan) {
    Plan p = three_row_plan();
    // The store's JSON indexes keep such text out; an older file may hold it.
    exec(conn, "DROP INDEX idx_loop_promise_source");
    exec(conn, "DROP INDEX idx_loop_promise_review");
    exec(conn, "UPDATE open_loops SET promise_json='{broken' WHERE loop_id='c'");
    p.baseline[2] = baseline("c");
    auto r = replace_inferred_work(conn, p, kNow);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("parse error"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(loop_ids(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(Rebuild, ANewColumnMakesEveryPreparedPlanStale) {
    Plan p = three_row_plan();
    exec(conn, "ALTER TABLE open_loops ADD COLUMN extra TEXT");
    auto r = replace_inferred_work(conn, p, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "work schema changed since preparation");
}

TEST_F(Rebuild, ADuplicateMustShareQuotePeopleDeadlineAndProject) {
    struct Case {
        std::string name;
        std::string a_update, b_update;  // SET clauses for rows a and b
        bool accepted;
    } cases[] = {
        {"other person", "person='Ann Lee'", "person='Bo Chan'", false},
        {"one person missing", "person='Ann Lee'", "person=NULL", false},
        {"same addresses under other names", "person='Ann <ann@x.io>'", "person='A. Lee <ANN@x.io>'", true},
        {"deadlines differ", "due_at=100", "due_at=200", false},
        {"one deadline unset", "due_at=100", "due_at=NULL", true},
        {"projects differ", "project='Q3'", "project='Q4'", false},
        {"quote only in the promise record", "evidence='short'",
         "evidence='', promise_json='{\"evidence\":[{\"quote\":\"short\"}]}'", false},
        {"long quote in the promise record", "evidence='I will send the revised Q3 budget to Ann by Friday'",
         "evidence='', promise_json='{\"evidence\":[{\"quote\":\"I will send the revised Q3 budget to Ann by "
         "Friday\"}]}'",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(conn, "DELETE FROM open_loops; DELETE FROM attention_items;");
        Plan p = three_row_plan();
        exec(conn, "UPDATE open_loops SET " + c.a_update + " WHERE loop_id='a'");
        exec(conn, "UPDATE open_loops SET " + c.b_update + " WHERE loop_id='b'");
        p.baseline = {baseline("a"), baseline("b"), baseline("c")};
        auto r = replace_inferred_work(conn, p, kNow);
        if (c.accepted) {
            EXPECT_TRUE(r) << r.error().to_string();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "duplicate lacks matching scoped evidence or has conflicting settings");
    }
}

TEST(RebuildQuotes, EvidenceThenThePromiseRecordsQuotes) {
    const std::string quote = "I will send the revised Q3 budget to Ann by Friday";
    auto row = [&](json person, json due, json project, std::string evidence) {
        return json{{"person", person}, {"due_at", due}, {"project", project}, {"evidence", evidence}};
    };
    EXPECT_EQ(quote_candidates(row("Ann", nullptr, nullptr, quote)), std::vector<std::string>{quote});
    json with_promise = row("Ann", nullptr, nullptr, "");
    with_promise["promise_json"] = R"({"evidence":[{"quote":"q1"},{"text":"x"},7,{"quote":"q2"}]})";
    EXPECT_EQ(quote_candidates(with_promise), (std::vector<std::string>{"", "q1", "q2"}));
    with_promise["promise_json"] = "{not json";
    EXPECT_EQ(quote_candidates(with_promise), std::vector<std::string>{""});
}

}  // namespace
}  // namespace tarnwick::work_rebuild

// The attention report and the promise and follow-up routes as the daemon
// wires them, through the route table on a real database: time windows and
// order of the items, the filter's case rules, what a closed promise does to
// its item, the caps, and the promise actions.
#include "daemon/app/attention_wiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "daemon/db/db.h"
#include "daemon/db/promise_state.h"
#include "daemon/db/test_support.h"
#include "daemon/server/records.h"
#include "daemon/server/routes.h"
#include "testing/test_routes.h"

namespace tarnwick::app {
namespace {

using nlohmann::json;

constexpr std::int64_t NOW = 1800000000;
constexpr std::int64_t DAY = 86400;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class AttentionRoutes : public ::testing::Test {
protected:
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    server::RouteTable table;
    server::RouteContext ctx;
    void SetUp() override {
        auto r = db::open_database(dir.path());
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        db = *r;
        ASSERT_TRUE(attention::register_routes(table, attention_route_deps()));
        ctx.db = db;
        snapshot("s1", "Mail", "https://mail.example.com/u/0");
    }
    void exec(const std::string& sql) {
        db->write([&](db::Connection& c) { db::testing::exec(c, sql); });
    }
    template <class... A>
    void run(const std::string& sql, const A&... args) {
        db->write([&](db::Connection& c) {
            auto st = c.prepare(sql);
            ASSERT_TRUE(st) << st.error().to_string();
            ASSERT_TRUE(st->bind_all(args...));
            auto r = st->run();
            ASSERT_TRUE(r) << r.error().to_string();
        });
    }
    void snapshot(const std::string& id, const std::string& app, std::optional<std::string> url) {
        run("INSERT INTO snapshots(snapshot_id,content,app,window_title,url,captured_at,last_seen_at) "
            "VALUES(?1,'text',?2,'Inbox',?3,?4,?4)",
            id, app, url, NOW - 10);
    }
    void item(const std::string& id, const std::string& kind, const std::string& title,
              std::optional<std::int64_t> starts, std::int64_t observed, const std::string& status = "active",
              const std::string& participants = "", const std::string& snap = "s1") {
        run("INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,starts_at,ends_at,status,"
            "source_snapshot_id,observed_at,updated_at) VALUES(?1,?2,?3,?4,?3,'ev',?5,NULL,?6,?7,?8,?8)",
            id, kind, title, participants, starts, status, snap, observed);
    }
    // A promise loop; `admitted` marks it confirmed by the user, which the
    // work admission always lets through.
    void promise(const std::string& id, const std::string& summary, db::PromiseOwner owner,
                 const std::string& status = "open", const std::string& attention_id = "",
                 bool admitted = true, std::int64_t seen = NOW) {
        db::PromiseState s;
        s.attention_id = attention_id.empty() ? "att-" + id : attention_id;
        s.owner = owner;
        s.draft = std::string(2000, 'd');
        run("INSERT INTO open_loops(loop_id,summary,kind,status,first_seen_at,last_seen_at,dedupe_key,promise_json,"
            "confirmed_at) VALUES(?1,?2,'promise',?3,?4,?4,?1,?5,?6)",
            id, summary, status, seen, s.serialize(), admitted ? std::optional<std::int64_t>(seen) : std::nullopt);
    }
    server::RouteResult get(std::string_view path, server::QueryMap q = {}) {
        return tarnwick::testing::route_get(table, path, q, ctx);
    }
    server::RouteResult post(std::string_view path, const std::string& body) {
        return tarnwick::testing::route_post(table, path, body, ctx);
    }
    json report(std::string_view filter, std::int64_t limit, std::int64_t now = NOW) {
        auto sources = attention_report_sources();
        auto r = db->read([&](db::Connection& c) { return attention::attention_items_report(c, sources, filter, now, limit); });
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : json();
    }
    static std::vector<std::string> ids(const json& list, const char* key = "id") {
        std::vector<std::string> out;
        for (const auto& i : list) out.push_back(i[key].get<std::string>());
        return out;
    }
};

TEST_F(AttentionRoutes, ItemsKeepTheirWindowsAndComeUpcomingFirst) {
    item("soon", "event", "Standup", NOW + 3600, NOW - 50);
    item("later", "event", "Review", NOW + 7200, NOW - 60);
    item("week-edge", "event", "Offsite", NOW + 7 * DAY, NOW - 70);
    item("tentative", "event", "Maybe lunch", NOW + 1800, NOW - 80, "tentative");
    item("started", "event", "Started a second ago", NOW - 1, NOW - 5);
    item("beyond", "event", "Next month", NOW + 7 * DAY + 1, NOW - 5);
    item("undated", "event", "Some call", std::nullopt, NOW - 2 * DAY + 1);
    item("undated-old", "event", "Old call", std::nullopt, NOW - 2 * DAY);
    item("mail", "email", "Invoice", std::nullopt, NOW - 100);
    item("mail-old", "email", "Quarterly numbers", std::nullopt, NOW - 15 * DAY);
    item("promise", "commitment", "Send the deck", std::nullopt, NOW - 13 * DAY);

    const json r = report("", 30);
    // Active upcoming events by start; then whatever has no future start,
    // newest first; then future events that are not active.
    EXPECT_EQ(ids(r["items"]), (std::vector<std::string>{"soon", "later", "week-edge", "mail", "undated", "promise",
                                                          "tentative"}));
    const auto& first = r["items"][0];
    EXPECT_EQ(first["starts_at"], NOW + 3600);
    EXPECT_TRUE(first["ends_at"].is_null());
    EXPECT_EQ(first["url"], "https://mail.example.com/u/0");
    EXPECT_EQ(first["app"], "Mail");
    EXPECT_EQ(first["source_snapshot_id"], "s1");
    EXPECT_EQ(r["coverage"], attention::kReportCoverage);
    // The executive view of the same moment rides along.
    ASSERT_TRUE(r["executive_context"].is_object());
    EXPECT_EQ(r["executive_context"]["clock"], NOW);
    EXPECT_TRUE(r["executive_context"]["work"].is_array());

    // A filter lifts the time window.
    EXPECT_EQ(ids(report("quarterly", 30)["items"]), std::vector<std::string>{"mail-old"});
}

TEST_F(AttentionRoutes, TheFilterFoldsAsciiForItemsAndEverythingForTodos) {
    item("meet", "event", "Planning", NOW + 3600, NOW, "active", "Ann Lee, Bo");
    item("accent", "email", "édda sync", std::nullopt, NOW);
    run("INSERT INTO todos(text,done,source,created_at) VALUES('Édda notes',0,'user',?1)", NOW);
    struct Case {
        std::string filter;
        std::vector<std::string> items;
        std::size_t todos;
    } cases[] = {
        {"ANN", {"meet"}, 0},
        {"plan", {"meet"}, 0},
        {"ÉDDA", {}, 1},  // the database folds only A to Z
        {"édda", {"accent"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        const json r = report(c.filter, 20);
        EXPECT_EQ(ids(r["items"]), c.items);
        EXPECT_EQ(r["open_todos"].size(), c.todos);
    }
}

TEST_F(AttentionRoutes, TheLimitIsReadAndHeldWithinOneToThirty) {
    for (int i = 0; i < 35; ++i) item("m" + std::to_string(i), "email", "mail", std::nullopt, unix_now() - i);
    struct Case {
        const char* limit;
        std::size_t items;
    } cases[] = {{"0", 1}, {"100", 30}, {"-3", 20}, {"abc", 20}, {"+5", 5}, {nullptr, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit ? c.limit : "absent");
        server::QueryMap q;
        if (c.limit) q["limit"] = c.limit;
        auto r = get("/attention", q);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ((*r)["items"].size(), c.items);
    }
}

TEST_F(AttentionRoutes, APromiseLoopDecidesTheStatusOfItsItem) {
    struct Case {
        std::string own, loop, shown;
    } cases[] = {
        {"active", "dismissed", "cancelled"},
        {"active", "done", "done"},
        {"cancelled", "open", "active"},
        {"tentative", "", "tentative"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "c" + std::to_string(n++);
        item(id, "commitment", "Send " + id, std::nullopt, NOW, c.own);
        if (!c.loop.empty()) promise("loop-" + id, "Send " + id, db::PromiseOwner::user, c.loop, id);
        const json r = report(id, 5);
        ASSERT_EQ(r["items"].size(), 1u) << id;
        EXPECT_EQ(r["items"][0]["status"], c.shown) << id;
    }
}

TEST_F(AttentionRoutes, TodosAndPromisesAreCapped) {
    for (int i = 0; i < 25; ++i)
        run("INSERT INTO todos(text,done,source,created_at) VALUES(?1,0,'user',?2)", "todo " + std::to_string(i), NOW + i);
    run("INSERT INTO todos(text,done,source,created_at,completed_at) VALUES('finished',1,'user',?1,?1)", NOW + 99);
    for (int i = 0; i < 12; ++i)
        promise("p" + std::to_string(i), "Promise " + std::to_string(i), db::PromiseOwner::user, "open", "",
                true, NOW - i);
    promise("refused", "Promise not admitted", db::PromiseOwner::other, "open", "", false, NOW + 5);

    const json r = report("", 20);
    ASSERT_EQ(r["open_todos"].size(), 20u);
    EXPECT_EQ(r["open_todos"][0]["text"], "todo 24");
    EXPECT_EQ(r["open_todos"][19]["text"], "todo 5");
    ASSERT_EQ(r["promises"].size(), 8u);
    EXPECT_EQ(ids(r["promises"], "loop_id")[0], "p0");
    const auto& state = r["promises"][0]["state"];
    EXPECT_EQ(state["owner"], "user");
    EXPECT_LT(state["draft"].get<std::string>().size(), 2000u);  // clipped for reading
    EXPECT_FALSE(r["promises"][0].contains("due_local"));
}

TEST_F(AttentionRoutes, PromisesSeparateWhatTheUserOwesFromWhatOthersOwe) {
    promise("mine", "Send the report", db::PromiseOwner::user);
    promise("mine-done", "Send the slides", db::PromiseOwner::user, "done");
    for (int i = 0; i < 10; ++i)
        promise("theirs" + std::to_string(i), "Bo sends numbers " + std::to_string(i), db::PromiseOwner::other, "open",
                "", false, NOW - i);
    promise("theirs-done", "Bo sends the draft", db::PromiseOwner::other, "done", "", false);
    promise("unknown", "Someone books a room", db::PromiseOwner::unknown, "open", "", false);

    struct Case {
        const char* include_closed;
        std::vector<std::string> owed;
    } cases[] = {
        {nullptr, {"mine"}}, {"yes", {"mine"}}, {"TRUE", {"mine"}}, {"0", {"mine"}},
        {"1", {"mine", "mine-done"}}, {"true", {"mine", "mine-done"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.include_closed ? c.include_closed : "absent");
        server::QueryMap q;
        if (c.include_closed) q["include_closed"] = c.include_closed;
        auto r = get("/promises", q);
        ASSERT_TRUE(r) << r.error().message;
        auto owed = ids((*r)["promises"], "loop_id");
        std::sort(owed.begin(), owed.end());
        EXPECT_EQ(owed, c.owed);
        // Only open promises of others, the first eight.
        EXPECT_EQ(ids((*r)["waiting_on"], "loop_id"),
                  (std::vector<std::string>{"theirs0", "theirs1", "theirs2", "theirs3", "theirs4", "theirs5", "theirs6",
                                            "theirs7"}));
        EXPECT_EQ((*r)["coverage"], attention::kPromisesCoverage);
    }
    exec("DELETE FROM open_loops");
    auto empty = get("/promises");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (json{{"coverage", attention::kPromisesCoverage}, {"promises", json::array()},
                            {"waiting_on", json::array()}}));
}

TEST_F(AttentionRoutes, PromiseActionsTurnIntoTodosOrStatusChanges) {
    promise("open", "Send the report", db::PromiseOwner::user);
    promise("closed", "Send the slides", db::PromiseOwner::user, "done");
    run("INSERT INTO open_loops(loop_id,summary,status,first_seen_at,last_seen_at,dedupe_key) "
        "VALUES('plain','Plain loop','open',?1,?1,'plain')",
        NOW);

    auto first = post("/promises/update", R"({"loop_id":"open","action":"add_todo"})");
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE((*first)["todo_id"].is_number_integer());
    auto again = post("/promises/update", R"({"loop_id":"open","action":"add_todo"})");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);

    struct Case {
        std::string body;
        std::optional<json> reply;
        std::string error;
    } cases[] = {
        {R"({"loop_id":"closed","action":"add_todo"})", json{{"todo_id", nullptr}}, ""},
        {R"({"loop_id":"plain","action":"add_todo"})", json{{"ok", false}}, ""},
        {R"({"loop_id":"plain","action":"whatever"})", json{{"ok", false}}, ""},
        {R"({"loop_id":"missing","action":"done"})", json{{"ok", false}}, ""},
        {R"({"loop_id":"open","action":"snooze"})", std::nullopt, "invalid loop status: snooze"},
        {R"({"loop_id":"open","action":"Done"})", std::nullopt, "invalid loop status: Done"},
        {R"({"loop_id":"open"})", std::nullopt, "missing field `action`"},
        {R"({"loop_id":"open","action":"done"})", json{{"ok", true}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = post("/promises/update", c.body);
        if (c.reply) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, *c.reply);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
            EXPECT_EQ(r.error().message.find("invalid body"), std::string::npos);
        }
    }
    // Marking the promise done also finished its to-do.
    const auto done = db->read([](db::Connection& c) { return db::testing::strings(c, "SELECT CAST(done AS TEXT) FROM todos"); });
    EXPECT_EQ(done, std::vector<std::string>{"1"});
}

TEST_F(AttentionRoutes, FollowupsListOpenSignalsNoClosedLoopCovers) {
    for (int i = 0; i < 22; ++i)
        run("INSERT INTO salient_flags(kind,text,snapshot_id,period_key,status,created_at) "
            "VALUES('TODO',?1,'s1','2027-01-15T10','open',?2)",
            "flag " + std::to_string(i), NOW - 1000 + i);
    run("INSERT INTO salient_flags(kind,text,snapshot_id,period_key,status,created_at) "
        "VALUES('COMMITMENT','I will send the contract today','s1','2027-01-15T10','open',?1)",
        NOW);
    run("INSERT INTO salient_flags(kind,text,snapshot_id,period_key,status,created_at) "
        "VALUES('QUESTION','Who owns the budget?',NULL,'2027-01-15T10','open',?1)",
        NOW + 1);
    run("INSERT INTO open_loops(loop_id,summary,status,first_seen_at,last_seen_at,dedupe_key,evidence,"
        "evidence_snapshot_ids) VALUES('l','Send contract','dismissed',?1,?1,'l','I will send the contract today',"
        "'[\"s1\"]')",
        NOW);

    auto r = get("/followups");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->is_array());
    ASSERT_EQ(r->size(), 20u);
    const auto& newest = (*r)[0];
    EXPECT_EQ(newest["kind"], "QUESTION");
    EXPECT_TRUE(newest["snapshot_id"].is_null());
    EXPECT_EQ(newest["period"], "2027-01-15T10");
    EXPECT_EQ(newest["status"], "open");
    EXPECT_EQ(newest["created_at"], server::local_time_text(NOW + 1));
    for (const auto& f : *r) EXPECT_NE(f["kind"], "COMMITMENT");
    auto few = get("/followups", {{"limit", "2"}});
    ASSERT_TRUE(few);
    EXPECT_EQ(few->size(), 2u);
}

TEST_F(AttentionRoutes, AMeetingContextTiesOnlyTheMeetingsWorkToIt) {
    item("meet", "event", "Budget sync", NOW + 600, NOW - 50, "active", "Mira Holm");
    promise("budget", "Send the budget numbers to finance", db::PromiseOwner::user);
    promise("venue", "Book the venue for the offsite", db::PromiseOwner::user);
    const auto sources = meeting_sources(nullptr);
    auto text = db->read([&](db::Connection& c) { return attention::build_meeting_context(c, sources, "meet", NOW); });
    ASSERT_TRUE(text) << text.error().to_string();
    const json doc = json::parse(*text);
    EXPECT_EQ(ids(doc["work_context"]["work"]), std::vector<std::string>{"budget"});
    EXPECT_EQ(doc["work_context"]["dated_schedule"], json::array());
    EXPECT_EQ(ids(doc["promises"], "loop_id"), std::vector<std::string>{"budget"});
    EXPECT_TRUE(doc["executive_context"].is_object());
}

}  // namespace
}  // namespace tarnwick::app

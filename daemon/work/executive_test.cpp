#include "daemon/work/executive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <date/tz.h>

#include "daemon/db/schema.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/test_support.h"
#include "daemon/loops/actions.h"
#include "daemon/loops/settings.h"
#include "daemon/promises/work_admission.h"
#include "daemon/work/routes.h"

namespace tarnwick::executive {
namespace {

using nlohmann::json;

const date::time_zone& zone(const char* name) { return *date::locate_zone(name); }

// 2026-03-04 12:00:00 UTC, a Wednesday.
constexpr std::int64_t N = 1772625600;

TEST(Excerpt, CutsAroundTheFirstTermFoundByCharacters) {
    const std::string long_text = std::string(10000, 'a') + "contract" + std::string(5000, 'b');
    const std::string accented = "\xc3\xa9" + std::string(9, 'x') + "Quarterly" + std::string(30, 'y');
    struct Case {
        std::string text;
        std::vector<std::string> terms;
        std::size_t budget;
        std::string want;
    } cases[] = {
        {"exactly", {"x"}, 7, "exactly"},
        {"exactly!", {"zz"}, 7, "exactly"},
        {long_text, {"contract"}, 3200, long_text.substr(9200, 3200)},
        {std::string(500, 'a') + "contract" + std::string(5000, 'b'), {"contract"}, 3200,
         (std::string(500, 'a') + "contract" + std::string(5000, 'b')).substr(0, 3200)},
        // Near the end: shorter than the budget, running to the end.
        {std::string(100, 'a') + "tail", {"tail"}, 40, std::string(10, 'a') + "tail"},
        // Only in other letter case: the lower-cased pass anchors it.
        {std::string(50, 'a') + "CONTRACT" + std::string(50, 'b'), {"contract"}, 20,
         std::string(5, 'a') + "CONTRACT" + std::string(7, 'b')},
        // An earlier term only in other case loses to a later exact term.
        {std::string(20, 'a') + "Alpha" + std::string(20, 'b') + "beta" + std::string(40, 'c'), {"alpha", "beta"}, 20,
         std::string(5, 'b') + "beta" + std::string(11, 'c')},
        // Terms of one or two characters never anchor.
        {std::string(30, 'a') + "xy" + std::string(30, 'b'), {"xy", "q"}, 10, std::string(10, 'a')},
        // Characters, not bytes: the two-byte letter counts once.
        {accented, {"Quarterly"}, 12, "xxxQuarterly"},
    };
    for (const auto& c : cases) EXPECT_EQ(excerpt_around_terms(c.text, c.terms, c.budget), c.want) << c.text.size();
    // A multi-byte character is never split.
    EXPECT_EQ(excerpt_around_terms("\xf0\x9f\x98\x80\xf0\x9f\x98\x80z", {}, 2), "\xf0\x9f\x98\x80\xf0\x9f\x98\x80");
    EXPECT_EQ(substring_chars("abc", 5, 2), "");
    EXPECT_EQ(substring_chars("abc", 1, 0), "");
    EXPECT_EQ(substring_chars("a\xc3\xa9z", 1, 5), "\xc3\xa9z");
}

TEST(LocalTexts, DueTimesDatesAndOffsets) {
    const std::int64_t eve = 1767225540;  // 2025-12-31 23:59:00 UTC
    EXPECT_EQ(format_due_local(eve, zone("UTC")), "2025-12-31");
    EXPECT_EQ(format_due_local(eve + 30, zone("UTC")), "2025-12-31T23:59:30+00:00");
    EXPECT_EQ(format_due_local(eve, zone("Europe/Stockholm")), "2026-01-01T00:59:00+01:00");
    EXPECT_EQ(format_due_local(eve - 3600, zone("Europe/Stockholm")), "2025-12-31");
    EXPECT_EQ(format_due_local(INT64_MAX, zone("UTC")), "");
    EXPECT_EQ(local_rfc3339(N, zone("America/Santiago")), "2026-03-04T09:00:00-03:00");
    EXPECT_EQ(local_rfc3339(N, zone("Asia/Kolkata")), "2026-03-04T17:30:00+05:30");
    EXPECT_EQ(local_rfc3339(INT64_MIN, zone("UTC")), "");
}

TEST(ZoneWarning, OnlyConflictsAndChangedMachineOffsetsWarn) {
    const auto& sthlm = zone("Europe/Stockholm");
    struct Case {
        const char* source;
        std::optional<std::int64_t> offset;
        std::int64_t start;
        bool warns;
    } cases[] = {
        {"conflict", std::nullopt, N, true},   {"machine", 3600, N, false},
        {"machine", 7200, N, true},            {"machine", std::nullopt, N, false},
        {"machine", 0, INT64_MAX, false},      {"", 0, N, false},
        {"calendar", 7200, N, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zone_warning(c.source, c.offset, c.start, sthlm).has_value(), c.warns) << c.source;
}

class PacketDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = db::Connection::open(dir / "t.db");
        ASSERT_TRUE(c) << c.error().to_string();
        conn = std::move(*c);
        ASSERT_TRUE(db::schema::migrate(conn));
        services.settings = [](db::Connection& c, std::string_view id) -> Result<json> {
            return loops::work_settings_json(TW_TRY(loops::load_work_settings(c, id)));
        };
        services.todo_revision = [](db::Connection& c, std::int64_t id) { return loops::todo_revision_stamp(c, id); };
        services.loop_refusal = [](db::Connection& c, std::string_view id) -> Result<std::optional<std::string>> {
            auto v = TW_TRY(work_admission::check_loop(c, id));
            return v ? std::optional<std::string>(work_admission::refusal_name(*v)) : std::nullopt;
        };
    }
    void exec(const std::string& sql) { db::testing::exec(conn, sql); }
    void snapshot(const std::string& id, const std::string& content, std::int64_t at = N - 7200,
                  const char* url = "https://mail.example.com/m/1") {
        auto st = conn.prepare(
            "INSERT INTO snapshots(snapshot_id,content,app,window_title,url,captured_at,last_seen_at) "
            "VALUES(?1,?2,'Mail','inbox',?3,?4,?4)");
        ASSERT_TRUE(st);
        std::optional<std::string> u;
        if (url) u = url;
        ASSERT_TRUE(st->bind_all(id, content, u, at));
        ASSERT_TRUE(st->run());
    }
    struct Event {
        std::string id;
        std::string title = "Planning sync";
        std::int64_t starts_at = N + 3600;
        std::string quote = "Planning sync Thursday";
        std::string status = "active";
        std::int64_t observed_at = N - 3600;
        std::string participants = "Mira";
        std::string zone_source = "";
        std::optional<std::int64_t> zone_offset;
        std::string snapshot = "ev";
    };
    void event(const Event& e) {
        auto st = conn.prepare(
            "INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,starts_at,status,"
            "source_snapshot_id,observed_at,updated_at,zone_source,zone_offset_s) "
            "VALUES(?1,'event',?2,?3,'',?4,?5,?6,?7,?8,?8,?9,?10)");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind_all(e.id, e.title, e.participants, e.quote, e.starts_at, e.status, e.snapshot,
                                 e.observed_at, e.zone_source, e.zone_offset));
        ASSERT_TRUE(st->run()) << e.id;
    }
    json packet(std::string_view q = "", const char* tz = "UTC", std::size_t limit = 30) {
        auto p = build_packet(conn, services, q, N, limit, zone(tz));
        EXPECT_TRUE(p) << p.error().to_string();
        return p ? *p : json();
    }
    static std::vector<std::string> ids(const json& arr) {
        std::vector<std::string> out;
        for (const auto& e : arr) out.push_back(e["id"]);
        return out;
    }

    db::testing::TempDir dir;
    db::Connection conn;
    WorkServices services;
};

TEST_F(PacketDb, EmptyDatabaseGivesTheFixedMembersAndEmptyLists) {
    const json p = packet();
    EXPECT_EQ(p["clock"], N);
    EXPECT_EQ(p["local_now"], "2026-03-04T12:00:00+00:00");
    EXPECT_EQ(p["today"], "2026-03-04");
    EXPECT_EQ(p["grounding"], kGrounding);
    EXPECT_EQ(std::string(kGrounding).size(), 2748u);
    EXPECT_EQ(p["work"], json::array());
    EXPECT_EQ(p["dated_schedule"], json::array());
    EXPECT_EQ(p["recent_closures"], json::array());
    EXPECT_EQ(p["freshness"], json::parse(R"({"last_extraction_at":null,"pending_extractions":0})"));
    EXPECT_EQ(p["coverage"], kCoverage);
    // Members serialize in ascending name order.
    EXPECT_EQ(p.dump().find("{\"clock\""), 0u);
    EXPECT_FALSE(build_packet(conn, services, "", INT64_MAX, 30, zone("UTC")));
}

TEST_F(PacketDb, AppointmentsInTheWindowBackedByTheirExactQuote) {
    snapshot("ev", "Calendar: Planning sync Thursday with Mira. Budget review Friday. Booking appointment schedule: "
                   "pick a slot. Lunch with Ola");
    exec("INSERT INTO attention_queue(snapshot_id,processed_at,attempts) VALUES('ev',NULL,0)");
    snapshot("ev2", "other");
    exec("INSERT INTO attention_queue(snapshot_id,processed_at,attempts) VALUES('ev2',NULL,3)");
    snapshot("ev3", "other3");
    exec("INSERT INTO attention_queue(snapshot_id,processed_at,attempts) VALUES('ev3'," + std::to_string(N - 50) + ",1)");
    const std::vector<Event> events = {
        {.id = "edge-past", .starts_at = N - 86400},
        {.id = "too-past", .starts_at = N - 86401},
        {.id = "edge-future", .starts_at = N + 604800},
        {.id = "too-future", .starts_at = N + 604801},
        {.id = "seen-later", .observed_at = N + 1},
        {.id = "done", .status = "done"},
        {.id = "cancelled", .status = "cancelled"},
        {.id = "tentative", .starts_at = N + 7200, .status = "tentative"},
        {.id = "other-case", .quote = "planning SYNC thursday"},
        {.id = "no-quote", .quote = ""},
        {.id = "conflict", .zone_source = "conflict"},
        {.id = "machine-same", .starts_at = N + 60, .zone_source = "machine", .zone_offset = 0},
        {.id = "machine-moved", .zone_source = "machine", .zone_offset = 3600},
        {.id = "booking", .quote = "Booking appointment schedule: pick a slot", .participants = " "},
        {.id = "booking-title", .title = "Office hours (Appointment schedule)",
         .quote = "Booking appointment schedule: pick a slot"},
        {.id = "budget", .title = "Budget review", .starts_at = N + 5000, .quote = "Budget review Friday",
         .participants = "Ola, Mira"},
    };
    for (const auto& e : events) event(e);
    const json p = packet();
    EXPECT_EQ(ids(p["dated_schedule"]),
              (std::vector<std::string>{"edge-past", "machine-same", "budget", "tentative", "edge-future"}));
    const json& first = p["dated_schedule"][0];
    EXPECT_EQ(first["starts_at_local"], "2026-03-03T12:00:00+00:00");
    EXPECT_EQ(first["is_today"], false);
    EXPECT_EQ(first["source_excerpt"].get<std::string>().find("Calendar:"), 0u);
    EXPECT_EQ(first["app"], "Mail");
    EXPECT_EQ(first["url"], "https://mail.example.com/m/1");
    EXPECT_TRUE(first["ends_at"].is_null());
    EXPECT_TRUE(first["zone_offset_s"].is_null());
    EXPECT_EQ(p["dated_schedule"][1]["is_today"], true);
    EXPECT_EQ(p["freshness"], json::parse(R"({"pending_extractions":1,"last_extraction_at":)" +
                                          std::to_string(N - 50) + "}"));

    // The query narrows by title or participants in any ASCII case.
    EXPECT_EQ(ids(packet("BUDGET")["dated_schedule"]), std::vector<std::string>{"budget"});
    EXPECT_EQ(ids(packet("ola")["dated_schedule"]), std::vector<std::string>{"budget"});
    // After the machine moves zone the recorded offset no longer holds.
    EXPECT_EQ(ids(packet("", "Europe/London")["dated_schedule"]).size(), 5u);
    EXPECT_EQ(ids(packet("", "Europe/Stockholm")["dated_schedule"]),
              (std::vector<std::string>{"edge-past", "machine-moved", "budget", "tentative", "edge-future"}));
}

TEST_F(PacketDb, IsTodayFollowsTheLocalDateOfEachStart) {
    // Santiago is at -03:00 in March: now is 09:00 local on the 4th.
    snapshot("ev", "Planning sync Thursday");
    event({.id = "yesterday-late", .starts_at = N - 9 * 3600 - 1800});  // 23:30 local on the 3rd
    event({.id = "today-early", .starts_at = N - 9 * 3600 + 1800});     // 00:30 local, the 4th (UTC: 03:30)
    const json p = packet("", "America/Santiago");
    ASSERT_EQ(p["dated_schedule"].size(), 2u);
    EXPECT_EQ(p["dated_schedule"][0]["is_today"], false);
    EXPECT_EQ(p["dated_schedule"][1]["is_today"], true);
    EXPECT_EQ(p["today"], "2026-03-04");
}

TEST_F(PacketDb, ThirteenQualifyingEventsAreCutToTwelveBeforeFiltering) {
    snapshot("ev", "Planning sync Thursday");
    for (int i = 0; i < 13; ++i)
        event({.id = "e" + std::to_string(i), .starts_at = N + 60 * (i + 1),
               .zone_source = i == 0 ? "conflict" : ""});
    EXPECT_EQ(packet()["dated_schedule"].size(), 11u);
}

TEST_F(PacketDb, RecentClosuresListCanonicalLoopsWithARecordedState) {
    for (int i = 0; i < 31; ++i)
        exec("INSERT INTO open_loops(loop_id,summary,status,first_seen_at,last_seen_at,state_updated_at,"
             "state_revision) VALUES('c" + std::to_string(i) + "','Closed " + std::to_string(i) + "','done',1," +
             std::to_string(100 + i) + ",50,2)");
    exec("INSERT INTO open_loops(loop_id,summary,status,first_seen_at,last_seen_at,state_updated_at,canonical_id) "
         "VALUES('merged','m','done',1,999,50,'c1'),('unstamped','u','dismissed',1,998,NULL,NULL)");
    const json closures = packet()["recent_closures"];
    ASSERT_EQ(closures.size(), 30u);
    EXPECT_EQ(closures[0]["id"], "c30");
    EXPECT_EQ(closures[29]["id"], "c1");
    EXPECT_EQ(closures[0], json::parse(R"({"id":"c30","title":"Closed 30","status":"done","revision":2,
        "state_recorded_at":50,"state_recorded_local":"1970-01-01T00:00:50+00:00",
        "meaning":"Closed tracking record, not evidence of an external action or its completion date"})"));
}

class Obligations : public PacketDb {
protected:
    void loop(const std::string& id, const std::string& summary, const std::string& extra_cols = "",
              const std::string& extra_vals = "") {
        exec("INSERT INTO open_loops(loop_id,summary,first_seen_at,last_seen_at,source_kind" + extra_cols +
             ") VALUES('" + id + "','" + summary + "',100,200,'user'" + extra_vals + ")");
    }
    void settings(const std::string& id, const std::string& text) {
        exec("INSERT INTO meta(key,value) VALUES('work_settings:" + id + "','" + text + "')");
    }
    std::vector<json> list(std::string_view q = "", std::size_t limit = 30) {
        auto r = list_obligations(conn, services, q, N, limit, zone("UTC"));
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : std::vector<json>{};
    }
    std::vector<std::string> order(std::string_view q = "", std::size_t limit = 30) { return ids(json(list(q, limit))); }
};

TEST_F(Obligations, SortsOpenUndeferredHighPriorityNearDeadlinesFirst) {
    const auto at = [](std::int64_t t) { return "," + std::to_string(t); };
    loop("soon", "Send the budget draft", ",due_at", at(N + 3600));
    loop("later", "Book the venue for May", ",due_at", at(N + 10 * 86400));
    loop("none", "Collect the travel receipts");
    loop("overdue", "Return the signed lease", ",due_at", at(N - 3 * 86400));
    loop("edge-past", "Renew the domain name", ",due_at", at(N - 86400));
    loop("edge-future", "Prepare the board slides", ",due_at", at(N + 604800));
    loop("urgent", "Answer the auditor", ",due_at", at(N + 30 * 86400));
    settings("urgent", R"({"priority":3})");
    loop("deferred", "Review the contract", ",due_at", at(N + 60));
    settings("deferred", R"({"priority":3,"deferred_until":)" + std::to_string(N + 1) + "}");
    loop("undeferred", "Order the new laptops");
    settings("undeferred", R"({"deferred_until":)" + std::to_string(N) + "}");
    loop("closed", "Finish the quarterly report", ",status", ",'done'");
    EXPECT_EQ(order(), (std::vector<std::string>{"urgent", "edge-past", "soon", "edge-future", "later", "none",
                                                 "undeferred", "overdue", "deferred", "closed"}));
    EXPECT_EQ(order("", 0).size(), 1u);
}

TEST_F(Obligations, SettingsReviewFlagsAndDeadlines) {
    const auto at = [](std::int64_t t) { return std::to_string(t); };
    loop("unconfirmed", "Send the budget draft");
    loop("week", "Book the venue for May", ",confirmed_at", "," + at(N - 604800));
    loop("week-and-a-second", "Collect the travel receipts", ",confirmed_at", "," + at(N - 604801));
    loop("done", "Finish the quarterly report", ",status", ",'done'");
    loop("cleared", "Return the signed lease", ",due_at,confirmed_at", "," + at(N + 60) + "," + at(N));
    settings("cleared", R"({"due_cleared":true,"due_at":null})");
    loop("user-due", "Renew the domain name", ",due_at,confirmed_at", "," + at(N + 60) + "," + at(N));
    settings("user-due", "{\"due_at\":" + at(1767225540) + ",\"owner\":\"Legal\"}");
    std::map<std::string, json> by_id;
    for (auto& o : list()) by_id[o["id"]] = o;
    EXPECT_EQ(by_id["unconfirmed"]["needs_review"], true);
    EXPECT_EQ(by_id["week"]["needs_review"], false);
    EXPECT_EQ(by_id["week-and-a-second"]["needs_review"], true);
    EXPECT_EQ(by_id["done"]["needs_review"], false);
    EXPECT_TRUE(by_id["cleared"]["due_at"].is_null());
    EXPECT_TRUE(by_id["cleared"]["due_local"].is_null());
    EXPECT_EQ(by_id["user-due"]["due_at"], 1767225540);
    EXPECT_EQ(by_id["user-due"]["due_local"], "2025-12-31");
    EXPECT_EQ(by_id["user-due"]["settings"], json::parse(R"({"deferred_until":null,"due_at":1767225540,
        "due_cleared":false,"note":"","owner":"Legal","priority":0})"));
    EXPECT_EQ(by_id["unconfirmed"]["settings"]["owner"], nullptr);
    EXPECT_EQ(by_id["unconfirmed"]["deferred"], false);
    EXPECT_EQ(by_id["unconfirmed"]["promise"], nullptr);
    EXPECT_EQ(by_id["unconfirmed"]["last_state_at"], 100);
    EXPECT_FALSE(by_id["unconfirmed"].contains("source"));
}

// Among many to-dos, those the user gave a priority, a due date or a
// deferral still sort as before, and the plain ones past the newest few are
// passed over: the same first entries as a list that builds every one (here
// the whole list of 300 with a limit of 100 shows the order the short
// lists must begin with).
TEST_F(Obligations, ManyTodosGiveTheSameFirstEntriesAsAListOfAll) {
    for (int i = 0; i < 300; ++i)
        exec("INSERT INTO todos(todo_id,text,created_at) VALUES(" + std::to_string(i + 1) + ",'To-do " +
             std::to_string(i + 1) + "'," + std::to_string(N - 100000 + i) + ")");
    settings("todo:3", R"({"priority":2})");
    settings("todo:7", "{\"due_at\":" + std::to_string(N + 3600) + "}");
    settings("todo:11", "{\"deferred_until\":" + std::to_string(N + 3600) + "}");
    settings("todo:13", R"({"owner":"Legal"})");
    loop("venue", "Book the venue for May");
    const auto all = order("", 100);
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all[0], "todo:3");
    EXPECT_EQ(all[1], "todo:7");
    for (std::size_t limit : {1u, 2u, 6u, 30u}) {
        const auto few = order("", limit);
        EXPECT_EQ(few, std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(limit)))
            << limit;
    }
    // The deferred one sorts after every undeferred one, and the one whose
    // settings change nothing of the order sorts as a plain to-do.
    EXPECT_EQ(std::find(all.begin(), all.end(), "todo:11"), all.end()) << "deferred: past the first 100";
    EXPECT_EQ(std::find(all.begin(), all.end(), "todo:13"), all.end()) << "old and plain: past the first 100";
}

TEST_F(Obligations, TodosJoinUnlessALoopRepresentsThem) {
    const std::string old = std::to_string(N - 8 * 86400);
    exec("INSERT INTO todos(todo_id,text,created_at) VALUES(1,'Call the Äpple bank'," + old + "),"
         "(2,'Linked through the loop',5),(3,'Linked to a refused loop',6),(4,'Plain todo',7)");
    for (int i = 0; i < 31; ++i)
        exec("INSERT INTO todos(todo_id,text,done,created_at,completed_at) VALUES(" + std::to_string(100 + i) +
             ",'Done " + std::to_string(i) + "',1,1," + std::to_string(1000 + i) + ")");
    loop("own", "Send the budget draft", ",todo_id", ",4");
    loop("root", "Pay the invoice for March");
    loop("alias", "Pay the March invoice", ",todo_id,canonical_id", ",2,'root'");
    // Owed by someone else: the admission check drops it, so its todo shows.
    exec("INSERT INTO open_loops(loop_id,summary,first_seen_at,last_seen_at,promise_json,todo_id) VALUES('theirs',"
         "'Mira sends the slides',1,2,'{\"owner\":\"other\"}',3)");
    const auto all = list("", 100);
    std::vector<std::string> got = ids(json(all));
    EXPECT_EQ(std::count(got.begin(), got.end(), "todo:4"), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), "todo:2"), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), "todo:3"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "theirs"), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), "todo:100"), 0) << "only the 30 latest done todos";
    EXPECT_EQ(std::count(got.begin(), got.end(), "todo:101"), 1);
    for (const auto& o : all)
        if (o["id"] == "todo:1") {
            EXPECT_EQ(o["needs_review"], true);
            EXPECT_EQ(o["kind"], "task");
            EXPECT_EQ(o["revision"], N - 8 * 86400);
            EXPECT_EQ(o["confirmed_at"], N - 8 * 86400);
        }
    // Non-ASCII letters match in any case for todos.
    EXPECT_EQ(order("äPPLE"), std::vector<std::string>{"todo:1"});
    EXPECT_EQ(order("MARCH"), std::vector<std::string>{"root"});
}

TEST_F(Obligations, TheSourceIsTheOldestCaptureHoldingTheQuote) {
    snapshot("old", "An older capture without it", N - 9000, nullptr);
    snapshot("new", "Mira: please send the budget draft by Friday", N - 100);
    loop("quoted", "Send the budget draft", ",evidence,evidence_snapshot_ids",
         ",'please send the budget draft','[\"new\",\"old\"]'");
    loop("unquoted", "Book the venue for May", ",evidence,evidence_snapshot_ids", ",'','[\"new\",\"old\"]'");
    loop("bad-ids", "Collect the travel receipts", ",evidence_snapshot_ids", ",'[\"new\",3]'");
    std::map<std::string, json> by_id;
    for (auto& o : list()) by_id[o["id"]] = o;
    EXPECT_EQ(by_id["quoted"]["source"]["snapshot_id"], "new");
    EXPECT_EQ(by_id["quoted"]["source"]["excerpt"], "Mira: please send the budget draft by Friday");
    EXPECT_EQ(by_id["quoted"]["source"]["observed_at"], N - 100);
    EXPECT_EQ(by_id["unquoted"]["source"]["snapshot_id"], "old");
    EXPECT_TRUE(by_id["unquoted"]["source"]["url"].is_null());
    EXPECT_FALSE(by_id["bad-ids"].contains("source"));
}

TEST_F(PacketDb, WorkFactsByKnowledgeTimeAndLiteralText) {
    for (int i = 0; i < 60; ++i)
        exec("INSERT INTO wiki_facts(slug,fact,created_at,last_confirmed_at,importance) VALUES('p','Fact " +
             std::to_string(i) + "'," + std::to_string(1000 + i / 2) + ",1,3)");
    exec("INSERT INTO wiki_facts(slug,fact,created_at,last_confirmed_at,invalid_at) VALUES('q','Rate is 5% higher',"
         "500,1,600),('q','Rate is 5 higher',700,1,NULL)");
    auto all = work::work_facts_json(conn, "", std::nullopt);
    ASSERT_TRUE(all) << all.error().to_string();
    ASSERT_EQ((*all)["facts"].size(), 50u);
    EXPECT_EQ((*all)["facts"][0]["fact"], "Fact 59");
    EXPECT_EQ((*all)["facts"][1]["fact"], "Fact 58") << "ties by higher id";
    EXPECT_EQ((*all)["facts"][0]["importance"].dump(), "3.0");
    EXPECT_TRUE((*all)["known_at"].is_null());
    struct Case {
        const char* q;
        std::optional<std::int64_t> known_at;
        std::vector<std::string> want;
    } cases[] = {
        {"%", std::nullopt, {"Rate is 5% higher"}},
        {"RATE IS", std::nullopt, {"Rate is 5 higher", "Rate is 5% higher"}},
        {"rate", 500, {"Rate is 5% higher"}},
        {"rate", 600, {}},
        {"rate", 499, {}},
        {"rate", 700, {"Rate is 5 higher"}},
    };
    for (const auto& c : cases) {
        auto r = work::work_facts_json(conn, c.q, c.known_at);
        ASSERT_TRUE(r);
        std::vector<std::string> got;
        for (const auto& f : (*r)["facts"]) got.push_back(f["fact"]);
        EXPECT_EQ(got, c.want) << c.q << " " << c.known_at.value_or(-1);
        EXPECT_EQ((*r)["known_at"], c.known_at ? json(*c.known_at) : json(nullptr));
    }
    exec("INSERT INTO wiki_facts(slug,fact,created_at,last_confirmed_at,importance) VALUES('z','bad',9999,1,'x')");
    EXPECT_FALSE(work::work_facts_json(conn, "", std::nullopt));
}

// What a shown packet is remembered by: its selection, the sorted set of
// snapshots it cites, the version of each work item (closures after the
// open work) and of each dated event.
TEST(PacketState, VersionsAndCitedSnapshotsOfAPacket) {
    using nlohmann::json;
    const json packet = {
        {"selected", json::array({{{"id", "w1"}}})},
        {"work",
         json::array({{{"id", "w1"}, {"revision", 3}, {"status", "open"}, {"deferred", false}, {"title", "Send deck"},
                       {"settings", {{"deferred_until", 1700}}}, {"source_snapshot_id", "b"}},
                      {{"id", "w2"}, {"revision", 1}, {"status", "open"}, {"title", "Call"}, {"settings", json::object()},
                       {"evidence", json::array({{{"snapshot_id", "a"}}})}},
                      "not an object"})},
        {"recent_closures", json::array({{{"id", "w0"}, {"revision", 9}, {"status", "done"}, {"source_snapshot_ids", {"b"}}}})},
        {"dated_schedule",
         json::array({{{"id", "e1"}, {"starts_at", 10}, {"ends_at", 20}, {"observed_at", 5}, {"status", "active"},
                       {"title", "Sync"}, {"participants", "Bo"}},
                      7})},
    };
    const json st = executive::packet_state(packet);
    EXPECT_EQ(st["attention_selection"], packet["selected"]);
    EXPECT_EQ(st["source_snapshot_ids"], json::array({"a", "b"}));
    const json null = nullptr;
    EXPECT_EQ(st["work_versions"],
              json::array({{{"id", "w1"}, {"revision", 3}, {"status", "open"}, {"deferred", false}, {"deferred_until", 1700}},
                           {{"id", "w2"}, {"revision", 1}, {"status", "open"}, {"deferred", null}, {"deferred_until", null}},
                           {{"id", null}, {"revision", null}, {"status", null}, {"deferred", null}, {"deferred_until", null}},
                           {{"id", "w0"}, {"revision", 9}, {"status", "done"}, {"deferred", null}, {"deferred_until", null}}}));
    EXPECT_EQ(st["event_versions"],
              json::array({{{"id", "e1"}, {"starts_at", 10}, {"ends_at", 20}, {"observed_at", 5}, {"status", "active"},
                            {"title", "Sync"}, {"participants", "Bo"}, {"semantic_version", 1}},
                           {{"id", null}, {"starts_at", null}, {"ends_at", null}, {"observed_at", null}, {"status", null},
                            {"title", null}, {"participants", null}, {"semantic_version", 1}}}));
    // A work item's title is not part of its version; an event's title is.
    json retitled = packet;
    retitled["work"][0]["title"] = "Send the deck";
    EXPECT_EQ(executive::packet_state(retitled)["work_versions"], st["work_versions"]);
    retitled["dated_schedule"][0]["title"] = "Weekly sync";
    EXPECT_NE(executive::packet_state(retitled)["event_versions"], st["event_versions"]);
    // Not an object: nothing selected, no versions.
    const json none = executive::packet_state(json::array({{{"snapshot_id", "z"}}}));
    EXPECT_EQ(none["attention_selection"], null);
    EXPECT_EQ(none["source_snapshot_ids"], json::array({"z"}));
    EXPECT_EQ(none["work_versions"], json::array());
    EXPECT_EQ(none["event_versions"], json::array());
}

}  // namespace
}  // namespace tarnwick::executive

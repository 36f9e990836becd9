#include "daemon/chronicle/routes.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "daemon/chronicle/test_chronicle.h"
#include "daemon/server/query.h"
#include "daemon/server/routes.h"
#include "testing/test_routes.h"

namespace tarnwick::chronicle {
namespace {

struct Routes : ::testing::Test {
    testing::Rig rig;
    server::RouteTable table;
    server::RouteContext ctx;

    Routes() {
        EXPECT_TRUE(register_routes(table).has_value());
        ctx.db = rig.db;
        ctx.blocking = &rig.pool;
    }
    nlohmann::json get(std::string_view target) {
        auto r = tarnwick::testing::route_get_target(table, target, ctx);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        return r ? *r : nlohmann::json();
    }
    void activity(std::int64_t id, const std::string& snap, const std::string& app, std::int64_t seen, double dur,
                  const std::string& excerpt) {
        rig.exec("INSERT OR IGNORE INTO snapshots (snapshot_id, content, app, window_title, captured_at, last_seen_at) "
                 "VALUES ('" + snap + "', 'content of " + snap + "', '" + app + "', 't', " + std::to_string(seen) +
                 ", " + std::to_string(seen) + ")");
        rig.exec("INSERT INTO activity_events (event_id, snapshot_id, app, window_title, started_at, last_seen_at, "
                 "duration_s, content_excerpt) VALUES (" + std::to_string(id) + ", '" + snap + "', '" + app +
                 "', 't', " + std::to_string(seen - 1) + ", " + std::to_string(seen) + ", " + std::to_string(dur) +
                 ", '" + excerpt + "')");
    }
};

TEST_F(Routes, ChronicleOfAStoredPeriodOrADayDerivedFromItsHours) {
    rig.row(ChronicleLevel::hour, "2025-03-12T09", "- one\n\n   \n- two", false, "h9");
    rig.row(ChronicleLevel::hour, "2025-03-12T14", std::string(701, 'x'), false, "h14");
    rig.row(ChronicleLevel::day, "2025-03-11", "stored day");

    auto stored = get("/chronicle?level=day&period=2025-03-11");
    EXPECT_EQ(stored["summary_text"], "stored day");
    EXPECT_EQ(stored["level"], "day");
    EXPECT_EQ(stored["snapshot_count"], 1);
    EXPECT_FALSE(stored.contains("snapshot_ids_sample"));  // hours only
    auto hour = get("/chronicle?level=hour&period=2025-03-12T09");
    EXPECT_EQ(hour["snapshot_ids_sample"], nlohmann::json({"s-2025-03-12T09"}));

    // "Day" is no level name, so day is read.
    auto derived = get("/chronicle?level=Day&period=2025-03-12");
    EXPECT_EQ(derived["chronicle_id"], "derived-day-2025-03-12");
    EXPECT_EQ(derived["model_used"], "derived-from-hour-chronicles");
    EXPECT_EQ(derived["summary_text"],
              "[2025-03-12T09]\n- one\n- two\n\n[2025-03-12T14]\n" + std::string(700, 'x') + "\u2026");
    EXPECT_EQ(derived["child_ids"], nlohmann::json({"h9", "h14"}));

    EXPECT_TRUE(get("/chronicle?level=week&period=2025-W11").is_null());
    EXPECT_TRUE(get("/chronicle?period=2025-03-13").is_null());
    EXPECT_TRUE(get("/chronicle").is_null());
}

TEST_F(Routes, DerivedDayCutsAtACharacterBoundary) {
    // 699 bytes and a two-byte character that would straddle byte 700.
    ChronicleEntry h;
    h.period_key = "2025-03-12T09";
    h.summary_text = std::string(699, 'a') + "\u00e9b";
    auto d = derive_day_chronicle("2025-03-12", {h}, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->summary_text, "[2025-03-12T09]\n" + std::string(699, 'a') + "\u2026");
    EXPECT_FALSE(derive_day_chronicle("2025-03-12", {}, 1));
}

TEST_F(Routes, RecentChroniclesNewestFirstWithinBounds) {
    for (int i = 1; i <= 7; ++i) rig.row(ChronicleLevel::day, "2025-03-0" + std::to_string(i), "d");
    rig.row(ChronicleLevel::week, "2025-W10", "w");
    struct Case {
        const char* target;
        std::size_t n;
        const char* first;
    };
    for (const Case& c : {Case{"/chronicle/recent", 1, "2025-03-07"}, Case{"/chronicle/recent?limit=0", 1, "2025-03-07"},
                          Case{"/chronicle/recent?limit=99", 5, "2025-03-07"},
                          Case{"/chronicle/recent?limit=x", 1, "2025-03-07"},
                          Case{"/chronicle/recent?level=week&limit=3", 1, "2025-W10"}}) {
        auto arr = get(c.target);
        ASSERT_EQ(arr.size(), c.n) << c.target;
        EXPECT_EQ(arr[0]["period_key"], c.first) << c.target;
    }
}

TEST_F(Routes, TimelineListsTodaysHoursAndSumsLedgerSeconds) {
    const Zone zone = local_zone();
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string hour = format_hour_key(zone, now);
    rig.row(ChronicleLevel::hour, hour, "this hour");
    rig.row(ChronicleLevel::hour, hour.substr(0, 10) + "T-1", "  (skipped: placeholder)");
    rig.row(ChronicleLevel::hour, "2000-01-01T00", "long ago");
    const std::int64_t h = *hour_start(zone, hour);
    rig.exec("INSERT INTO time_ledger (hour_ts, app, domain, title, seconds) VALUES (" + std::to_string(h) +
             ", 'Editor', '', 'a', 10), (" + std::to_string(h) + ", 'Editor', '', 'b', 5)");
    // The seconds of this hour the capture still holds staged count as well.
    rig.exec("INSERT INTO capture_progress (slot, hour_ts, app, domain, title, seconds, seen_at) VALUES ('ledger', " +
             std::to_string(h) + ", 'Editor', '', 'a', 4, " + std::to_string(now) + ")");
    for (const char* target : {"/timeline?days=0", "/timeline?days=-3", "/timeline?days=100"}) {
        auto doc = get(target);
        ASSERT_EQ(doc["hours"].size(), 1u) << target << doc.dump();
        EXPECT_EQ(doc["hours"][0]["summary"], "this hour");
        ASSERT_EQ(doc["apps"].size(), 1u) << target;
        EXPECT_EQ(doc["apps"][0]["seconds"], 19.0);
    }
}

TEST_F(Routes, RecentActivityFoldsVisitsAndFallsBackToWorkingMemory) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
    activity(1, "a", "Editor", now - 100, 30, "writing");
    activity(2, "b", "Browser", now - 90, 0.2, "a glance");  // brief: left out
    activity(3, "a", "Editor", now - 80, 20, "writing more");
    activity(4, "c", "TARNWICK", now - 70, 0.1, "chat");
    auto arr = get("/recent-activity?enrich=0");
    ASSERT_EQ(arr.size(), 2u) << arr.dump();
    EXPECT_EQ(arr[0]["event_ids"], nlohmann::json({1, 3}));
    EXPECT_EQ(arr[0]["visit_count"], 2);
    EXPECT_EQ(arr[0]["duration_s"], 50.0);
    EXPECT_EQ(arr[0]["content_excerpt"], "writing more");
    EXPECT_EQ(arr[1]["snapshot_id"], "c");  // the own application's rows are not thinned

    rig.exec("UPDATE activity_events SET focused_name = '" + std::string(101, 'n') + "' WHERE event_id = 3");
    EXPECT_EQ(get("/recent-activity?enrich=0")[0]["focused_name"], std::string(100, 'n') + "\u2026");

    auto enriched = get("/recent-activity?include_chat=FALSE");
    ASSERT_EQ(enriched.size(), 1u);
    EXPECT_EQ(enriched[0]["content_excerpt"], "content of a");

    // Nothing in the last minute: working memory of that minute instead.
    rig.exec("INSERT INTO snapshots (snapshot_id, content, app, window_title, captured_at, last_seen_at, body) "
             "VALUES ('w', 'raw', 'Mail', 'm', 1, " + std::to_string(now) + ", '" + std::string(601, 'z') + "')");
    rig.exec("INSERT INTO working_memory (snapshot_id, added_at, relevance) VALUES ('w', " + std::to_string(now) +
             ", 1)");
    auto fallback = get("/recent-activity?minutes=0");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_FALSE(fallback[0].contains("content"));
    EXPECT_EQ(fallback[0]["content_excerpt"], "\u2026" + std::string(600, 'z'));
}

TEST_F(Routes, EventsAndWorkingMemory) {
    rig.exec("INSERT INTO events (ts, kind, app, window_title, snapshot_id) VALUES (5, 'focus', 'A', 't', NULL), "
             "(7, 'delta', 'B', 't', 's')");
    auto ev = get("/events/recent?limit=0");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["ts"], 7);
    EXPECT_FALSE(ev[0].contains("event_id"));
    EXPECT_EQ(get("/events/recent?limit=51").size(), 2u);

    rig.exec("INSERT INTO snapshots (snapshot_id, content, app, window_title, captured_at, last_seen_at, body) VALUES "
             "('old', 'raw old', 'A', 't', 1, 1, NULL), ('new', 'raw new', 'A', 't', 2, 2, 'the body')");
    rig.exec("INSERT INTO working_memory (snapshot_id, added_at, relevance) VALUES ('old', 10, 1), ('new', 20, 1)");
    auto wm = get("/working-memory");
    ASSERT_EQ(wm.size(), 2u);
    EXPECT_EQ(wm[0]["content"], "the body");
    EXPECT_EQ(wm[1]["content"], "raw old");
    EXPECT_EQ(get("/working-memory?limit=0").size(), 0u);
}

TEST(RecentVisits, GlancesAndTheLatestForeignEvent) {
    auto row = [](std::int64_t id, std::string snap, std::string app, std::int64_t seen, double dur) {
        ActivityRow r;
        r.event_id = id;
        r.snapshot_id = std::move(snap);
        r.app = std::move(app);
        r.started_at = seen - 1;
        r.last_seen_at = seen;
        r.duration_s = dur;
        return r;
    };
    // The last foreign row listed stays even though an earlier one was seen
    // later; a glance of unknown length is dropped.
    const std::vector<ActivityRow> rows = {row(1, "a", "Editor", 500, 0.2), row(2, "b", "Mail", 300, NAN),
                                           row(3, "c", "Mail", 400, 0.2)};
    auto v = collapse_visits(rows, 20);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].row.snapshot_id, "c");
}

TEST_F(Routes, WorkingMemoryTimesASnapshotByItsLastListedSighting) {
    // "x" is listed twice (two applications); its older sighting, listed
    // last, places it after "y".
    activity(1, "x", "A", 100, 1, "");
    activity(2, "y", "A", 50, 1, "");
    activity(3, "x", "B", 10, 1, "");
    auto wm = get("/working-memory");
    ASSERT_EQ(wm.size(), 2u);
    EXPECT_EQ(wm[0]["snapshot_id"], "y");
    EXPECT_EQ(wm[1]["snapshot_id"], "x");
}

}  // namespace
}  // namespace tarnwick::chronicle

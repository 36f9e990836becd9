// The calendar sync on a real database: events written from a screen, merged
// across calendars, matched to stored rows, and retired only by a complete
// day that no longer shows them.
#include "daemon/calendar/sync.h"

#include <gtest/gtest.h>

#include <date/tz.h>

#include "daemon/db/attention_items.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::calendar {
namespace {

using db::testing::TempDir;
using namespace date::literals;

DateTime sync_at(date::year_month_day d, int h, int m = 0) {
    return DateTime{date::local_days{d}} + std::chrono::hours(h) + std::chrono::minutes(m);
}
std::int64_t utc(date::year_month_day d, int h, int m = 0) {
    return (date::sys_days{d} + std::chrono::hours(h) + std::chrono::minutes(m)).time_since_epoch() /
           std::chrono::seconds{1};
}

const auto kDay = 2026_y / 1 / 5;
const std::string kAccount = "google:ann@example.com";

CalendarEvent ev(std::string title, std::string cal, int hour, EventStatus s = EventStatus::active) {
    return {title, cal, sync_at(kDay, hour), sync_at(kDay, hour + 1), s, hour < 12 ? title + " label" : title + " label pm"};
}

CalendarView view_of(std::vector<CalendarEvent> events, std::set<std::string> cals = {"Ann Lee"}) {
    CalendarView v;
    v.account_key = kAccount;
    v.zone_offset_s = 3600;
    v.events = std::move(events);
    v.days = {date::local_days{kDay}};
    v.calendars = std::move(cals);
    return v;
}

struct Store {
    TempDir dir;
    std::shared_ptr<db::Db> db;
    identity::UserIdentity me{{"ann lee"}, {"ann@example.com"}};
    Store() {
        auto r = db::open_database(dir.path());
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        db = *r;
        exec("INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
             "VALUES ('s1', 'x', 'Chrome', 'T', 0, 0), ('s2', 'x', 'Chrome', 'T', 0, 0)");
    }
    void exec(const std::string& sql) {
        db->write([&](db::Connection& c) { db::testing::exec(c, sql); });
    }
    std::vector<std::string> rows(const std::string& sql) {
        return db->write([&](db::Connection& c) { return db::testing::strings(c, sql); });
    }
    SyncCounts sync(const CalendarView& v, std::int64_t captured_at, std::string snap = "s1",
                    std::optional<std::int32_t> zone = 3600) {
        auto r = db->write([&](db::Connection& c) { return sync_view(c, snap, v, zone, captured_at, me); });
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        return r ? *r : SyncCounts{};
    }
    void insert_event(const std::string& id, const std::string& title, std::int64_t start, const std::string& status,
                      const std::string& calendars, const std::string& evidence = "e",
                      const std::string& participants = "") {
        db->write([&](db::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,starts_at,status,"
                "source_snapshot_id,observed_at,updated_at,calendars) VALUES(?1,'event',?2,?6,'',?5,?3,?4,'s2',1,1,?7)");
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->bind_all(id, title, start, status, evidence, participants, calendars));
            ASSERT_TRUE(st->run());
        });
    }
};

const std::int64_t kNow = utc(kDay, 12);

TEST(CalendarSyncView, OneMeetingInOwnAndSharedCalendarIsOneRow) {
    Store s;
    auto own = ev("Design review", "Ann Lee", 9, EventStatus::tentative);
    auto shared = ev("Design review (team)", "Team", 9, EventStatus::active);
    shared.title = "Design review";
    shared.source_text = "shared label";
    // Two shared calendars, tentative in one, active in the other.
    auto t1 = ev("Offsite prep", "Team", 14, EventStatus::tentative);
    auto t2 = ev("Offsite prep", "Sales", 14, EventStatus::active);
    auto counts = s.sync(view_of({shared, own, t1, t2}, {"Ann Lee", "Team", "Sales"}), kNow);
    EXPECT_EQ(counts, (SyncCounts{2, 0}));
    EXPECT_EQ(s.rows("SELECT title||'|'||status||'|'||evidence||'|'||summary||'|'||calendars||'|'||starts_at||'|'||"
                     "zone_source||'|'||wall_clock FROM attention_items ORDER BY title"),
              (std::vector<std::string>{
                  "Design review|tentative|Design review label|On the calendar: Ann Lee, Team|"
                  "[\"google:ann@example.com|Ann Lee\",\"google:ann@example.com|Team\"]|" +
                      std::to_string(utc(kDay, 8)) + "|source|2026-01-05 09:00",
                  "Offsite prep|active|Offsite prep label pm|On the calendar: Sales, Team|"
                  "[\"google:ann@example.com|Sales\",\"google:ann@example.com|Team\"]|" +
                      std::to_string(utc(kDay, 13)) + "|source|2026-01-05 14:00"}));
    EXPECT_EQ(s.rows("SELECT item_id FROM attention_items WHERE title='Design review'"),
              (std::vector<std::string>{db::event_item_id("Design review", utc(kDay, 8))}));
}

TEST(CalendarSyncView, StatusesDoneStaysAndCancelledComesBack) {
    Store s;
    const auto start = utc(kDay, 9);  // 10:00 at +01:00
    s.insert_event(db::event_item_id("Standup", start), "Standup", start, "done", "");
    s.insert_event(db::event_item_id("Retro", utc(kDay, 10)), "Retro", utc(kDay, 10), "cancelled", "[]");
    s.sync(view_of({ev("Standup", "Ann Lee", 10), ev("Retro", "Ann Lee", 11),
                    ev("Declined thing", "Ann Lee", 13, EventStatus::cancelled)}),
           kNow);
    EXPECT_EQ(s.rows("SELECT title||'|'||status FROM attention_items ORDER BY title"),
              (std::vector<std::string>{"Declined thing|cancelled", "Retro|active", "Standup|done"}));
}

TEST(CalendarSyncView, MatchesStoredEventsBySimilarTitleAndBySameEvent) {
    Store s;
    const auto nine = utc(kDay, 8);
    // Second pass: a similar (prefixed) title at the same start.
    s.insert_event("similar", "Re: Quarterly planning", nine, "active", "[\"google:ann@example.com|Ann Lee\"]");
    // Third pass: an extracted event without calendars whose significant
    // word matches exactly one on-screen event at that start.
    const auto two = utc(kDay, 13);
    s.insert_event("extracted", "Acme contract call", two, "active", "");
    // ... and one that two on-screen events match: left alone.
    const auto four = utc(kDay, 15);
    s.insert_event("ambiguous", "Budget", four, "active", "", "e", "Bo Berg");
    auto q1 = ev("Quarterly planning review", "Ann Lee", 9);
    auto acme = ev("Acme contract signing", "Ann Lee", 14);
    auto other = ev("Lunch", "Ann Lee", 14);
    auto b1 = ev("Budget", "Ann Lee", 16);
    auto b2 = ev("Budget talk", "Ann Lee", 16);
    s.sync(view_of({q1, acme, other, b1, b2}), kNow);
    EXPECT_EQ(s.rows("SELECT item_id||'|'||title FROM attention_items WHERE item_id IN ('similar','extracted',"
                     "'ambiguous') ORDER BY item_id"),
              (std::vector<std::string>{"ambiguous|Budget", "extracted|Acme contract signing",
                                        "similar|Quarterly planning review"}));
    // The stored "Budget" (another id) is claimed by the equal title in the
    // second pass, so "Budget talk" gets a row of its own.
    EXPECT_EQ(s.rows("SELECT count(*)||'' FROM attention_items WHERE starts_at=" + std::to_string(four)),
              (std::vector<std::string>{"2"}));
}

TEST(CalendarSyncView, ThirdPassLeavesARowTwoEventsMatch) {
    Store s;
    const auto two = utc(kDay, 13);
    s.insert_event("unrelated", "Call with Bo", two, "active", "", "e", "Bo Berg");
    s.insert_event("ambiguous", "Acme sync", two, "active", "");
    // "Acme sync" shares "acme" with both on-screen events, so neither takes it.
    s.sync(view_of({ev("Acme kickoff", "Ann Lee", 14), ev("Acme retro", "Ann Lee", 14)}), kNow);
    EXPECT_EQ(s.rows("SELECT title FROM attention_items WHERE starts_at=" + std::to_string(two) + " ORDER BY 1"),
              (std::vector<std::string>{"Acme kickoff", "Acme retro", "Acme sync", "Call with Bo"}));
}

TEST(CalendarSyncView, DayReconciliationRemovesOnlyWhatACompleteDayNoLongerShows) {
    Store s;
    auto a = ev("Alpha", "Ann Lee", 9), b = ev("Beta", "Ann Lee", 11), c = ev("Gamma", "Ann Lee", 14);
    EXPECT_EQ(s.sync(view_of({a, b, c}), kNow), (SyncCounts{3, 0}));
    // Beta is also on a calendar the screen does not display.
    s.exec("UPDATE attention_items SET calendars='[\"google:ann@example.com|Ann Lee\",\"google:ann@example.com|Side\"]'"
           " WHERE title='Beta'");
    // A view of another day, not complete for kDay, removes nothing.
    auto partial = view_of({a});
    partial.days.clear();
    EXPECT_EQ(s.sync(partial, kNow + 10), (SyncCounts{1, 0}));
    // The complete day without Beta and Gamma: Gamma is cancelled, Beta keeps
    // its other calendar and its status.
    EXPECT_EQ(s.sync(view_of({a}), kNow + 20), (SyncCounts{1, 1}));
    EXPECT_EQ(s.rows("SELECT title||'|'||status||'|'||calendars FROM attention_items ORDER BY title"),
              (std::vector<std::string>{"Alpha|active|[\"google:ann@example.com|Ann Lee\"]",
                                        "Beta|active|[\"google:ann@example.com|Side\"]", "Gamma|cancelled|[]"}));
    // A view without an account never cancels.
    auto anon = view_of({});
    anon.account_key.reset();
    s.exec("UPDATE attention_items SET status='active', calendars='[\"x|Ann Lee\"]' WHERE title='Gamma'");
    EXPECT_EQ(s.sync(anon, kNow + 30), (SyncCounts{0, 0}));
    // Days that ended a day or more before the capture are not touched.
    EXPECT_EQ(s.sync(view_of({}), utc(kDay, 23) + 86400 + 3600), (SyncCounts{0, 0}));
    EXPECT_EQ(s.rows("SELECT status FROM attention_items WHERE title='Beta'"), (std::vector<std::string>{"active"}));
}

TEST(CalendarSyncView, ExtractedEventIsRetiredWhenItsEvidenceNamesAShownCalendarOfTheSameAccount) {
    Store s;
    s.exec("UPDATE snapshots SET content='Google Account: Ann Lee (ann@example.com)' WHERE snapshot_id='s2'");
    const std::string label = "10am to 11am, Team sync, Ann Lee, No location, January 5, 2026";
    s.insert_event("from-label", "Team sync", utc(kDay, 9), "active", "", label + "\nmore");
    s.insert_event("no-label", "Other", utc(kDay, 9), "active", "", "just text");
    EXPECT_EQ(s.sync(view_of({ev("Alpha", "Ann Lee", 14)}), kNow), (SyncCounts{1, 1}));
    EXPECT_EQ(s.rows("SELECT item_id||'|'||status FROM attention_items WHERE item_id IN ('from-label','no-label') "
                     "ORDER BY 1"),
              (std::vector<std::string>{"from-label|cancelled", "no-label|active"}));
    // The same evidence from another account's capture is left alone.
    s.exec("UPDATE attention_items SET status='active' WHERE item_id='from-label'");
    s.exec("UPDATE snapshots SET content='Google Account: Bo (bo@example.com)' WHERE snapshot_id='s2'");
    EXPECT_EQ(s.sync(view_of({ev("Alpha", "Ann Lee", 14)}), kNow + 1), (SyncCounts{1, 0}));
}

TEST(CalendarSyncView, SummaryIsCutAt79CharactersAndFailedSyncLeavesNothing) {
    Store s;
    std::vector<CalendarEvent> copies;
    std::set<std::string> cals;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "Calendar number " + std::to_string(i);
        copies.push_back(ev("Big", name, 9));
        cals.insert(name);
    }
    s.sync(view_of(copies, cals), kNow);
    auto summary = s.rows("SELECT summary FROM attention_items");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].size(), 79u);
    EXPECT_TRUE(summary[0].starts_with("On the calendar: Calendar number 0, Calendar number 1"));

    // A source snapshot that does not exist fails the insert; the whole sync
    // rolls back, the update of the earlier row included.
    auto r = s.db->write([&](db::Connection& c) {
        return sync_view(c, "missing", view_of({ev("Big", "Calendar number 0", 9), ev("New", "Ann Lee", 15)}),
                         3600, kNow + 5, s.me);
    });
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(s.rows("SELECT title||'|'||source_snapshot_id FROM attention_items"),
              (std::vector<std::string>{"Big|s1"}));
}

TEST(ResolveWallClock, ZonesGapsAndRepeatedHours) {
    const auto* stockholm = date::locate_zone("Europe/Stockholm");
    // Fixed zone.
    EXPECT_EQ(resolve_wall_clock(3600, sync_at(kDay, 10)), (ResolvedTime{utc(kDay, 9), 3600}));
    EXPECT_EQ(resolve_wall_clock(86400, sync_at(kDay, 10)), std::nullopt);
    // Machine zone: winter, the spring gap, the autumn repeat (earlier instant).
    EXPECT_EQ(resolve_wall_clock(std::nullopt, sync_at(kDay, 10), stockholm), (ResolvedTime{utc(kDay, 9), 3600}));
    EXPECT_EQ(resolve_wall_clock(std::nullopt, sync_at(2026_y / 3 / 29, 2, 30), stockholm), std::nullopt);
    EXPECT_EQ(resolve_wall_clock(std::nullopt, sync_at(2026_y / 10 / 25, 2, 30), stockholm),
              (ResolvedTime{utc(2026_y / 10 / 25, 0, 30), 7200}));
}

TEST(CalendarSyncAfterCapture, SkipsUnchangedScreensForTenMinutesAndRemembersZones) {
    Store s;
    const std::string page_zone =
        "Google Account: Ann Lee (ann@example.com)\n"
        "Week of January 5, 2026, 1 event\nGMT+01:00\n"
        "1 event, Monday, January 5\n"
        "10am to 11am, Sync, Ann Lee, No location, January 5, 2026\n";
    const std::string page_no_zone =
        "Google Account: Ann Lee (ann@example.com)\n"
        "Week of January 5, 2026, 1 event\n"
        "1 event, Monday, January 5\n"
        "1pm to 2pm, Review, Ann Lee, No location, January 5, 2026\n";
    int identity_reads = 0;
    CalendarSync sync({.identity = [&] {
                           ++identity_reads;
                           return s.me;
                       },
                       .machine_zone = date::locate_zone("America/New_York")});
    using O = CalendarSync::Outcome;
    auto run = [&](const std::string& page, std::int64_t t) {
        return sync.sync_after_capture(*s.db, "s1", "Google Chrome", std::nullopt, "Google Calendar - Week", page, t);
    };
    EXPECT_EQ(sync.sync_after_capture(*s.db, "s1", "Slack", std::nullopt, "general", "hi", kNow), O::not_calendar);
    EXPECT_EQ(run(page_zone, kNow), O::synced);
    EXPECT_EQ(run(page_zone, kNow + 30), O::skipped);
    EXPECT_EQ(run(page_zone, kNow + 599), O::skipped);
    EXPECT_EQ(run(page_zone, kNow - 100), O::skipped);
    EXPECT_EQ(run(page_zone, kNow + 600), O::synced);
    EXPECT_EQ(run(page_zone, kNow + 1199), O::skipped);
    EXPECT_EQ(identity_reads, 2);
    // The account once showed +01:00: a screen without a label uses it, not
    // the machine's New York zone.
    EXPECT_EQ(run(page_no_zone, kNow + 1200), O::synced);
    EXPECT_EQ(s.rows("SELECT starts_at||'|'||zone_source FROM attention_items WHERE title='Review'"),
              (std::vector<std::string>{std::to_string(utc(kDay, 12)) + "|source"}));
    // A failed sync (no such snapshot) is retried on the next, unchanged capture.
    auto fail = [&](std::int64_t t) {
        return sync.sync_after_capture(*s.db, "gone", "Google Chrome", std::nullopt, "Google Calendar - Week",
                                       page_zone, t);
    };
    EXPECT_EQ(fail(kNow + 1300), O::failed);
    EXPECT_EQ(fail(kNow + 1310), O::failed);
}

}  // namespace
}  // namespace tarnwick::calendar

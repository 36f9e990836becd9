#include "daemon/stats/focus.h"

#include <gtest/gtest.h>

#include <date/tz.h>
#include <nlohmann/json.hpp>

namespace tarnwick::focus {
namespace {

using nlohmann::json;

// 2025-03-07 00:00:00 UTC.
constexpr std::int64_t kDay = 1741305600;

const date::time_zone& utc() { return *date::locate_zone("UTC"); }

TEST(FocusRange, EachLabelGivesItsWindow) {
    const std::int64_t now = kDay + 10 * 3600 + 30;
    struct Case {
        const char* label;
        FocusWindow want;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"today", {kDay, now, kDay}},
             {"", {kDay, now, kDay}},
             {"lastweek", {kDay, now, kDay}},
             {"Yesterday", {kDay, now, kDay}},
             {"yesterday", {kDay - 86400, kDay, kDay - 86400}},
             {"7d", {now - 604800, now, std::nullopt}},
             {"30d", {now - 2592000, now, std::nullopt}}})
        EXPECT_EQ(resolve_range(c.label, now, utc()), c.want) << c.label;
    // Local midnight follows the zone: in Stockholm (UTC+1 in March) the
    // day starts an hour before UTC midnight.
    EXPECT_EQ(resolve_range("today", now, *date::locate_zone("Europe/Stockholm")).start_ts, kDay - 3600);
}

TEST(FocusSummary, SnapshotsCountAndLedgerGivesMinutes) {
    const FocusWindow day{kDay, kDay + 86400, kDay};
    const std::vector<FocusSnapshotRow> snaps = {
        {"Chrome", "docs.acme.com", kDay + 3600, kDay + 3700, 100},
        {"chrome", "docs.acme.com", kDay - 600, kDay + 600, 1200},  // starts before the window: clipped
        {"Chrome", "localhost", kDay + 7200, kDay + 7260, 60},      // no dot: no domain count
        {"Slack", std::nullopt, kDay + 7200, kDay + 7300, 0},      // no stored duration: not counted
        {"tarnwick", std::nullopt, kDay + 100, kDay + 200, 100},     // ignored application
        {"Mail", std::nullopt, kDay - 900, kDay - 100, 800},        // before the window
    };
    const std::vector<timetrack::LedgerRow> ledger = {
        {kDay - 3600, "Chrome", "docs.acme.com", "t", 1200},  // an hour before: scaled to nothing
        {kDay + 3600, "chrome", "docs.acme.com", "t", 1800},
        {kDay + 3600, "Chrome", "", "t", 600},
        {kDay + 5 * 3600, "Slack", "app.slack.com", "t", 1230},
        {kDay + 5 * 3600, "Tarnwick", "", "t", 600},  // the product itself
        {kDay + 5 * 3600, "Mail", "", "t", -5},        // not a positive amount
        {kDay + 6 * 3600, "", "", "t", 60},            // no application
    };
    const DayFocus f = build_day_focus(ledger, snaps, day, "today", 8, utc());
    EXPECT_EQ(f.snapshot_count, 3);
    EXPECT_EQ(f.first_snapshot_ts, kDay);
    EXPECT_EQ(f.last_snapshot_ts, kDay + 7260);
    EXPECT_EQ(f.total_minutes, 61);  // 3630 s
    EXPECT_EQ(f.distinct_apps, 2);
    EXPECT_EQ(f.distinct_domains, 2);
    ASSERT_EQ(f.top_apps.size(), 2u);
    EXPECT_EQ(f.top_apps[0].name, "Chrome");  // the capitalised form sorts first
    EXPECT_EQ(f.top_apps[0].count, 3);
    EXPECT_EQ(f.top_apps[0].minutes, 40);
    EXPECT_EQ(f.top_apps[1].name, "Slack");
    EXPECT_EQ(f.top_apps[1].count, 0);
    EXPECT_EQ(f.top_apps[1].minutes, 21);  // 20.5 rounds away from zero
    ASSERT_EQ(f.top_domains.size(), 2u);
    EXPECT_EQ(f.top_domains[0].name, "docs.acme.com");
    EXPECT_EQ(f.top_domains[0].count, 2);
    ASSERT_EQ(f.active_hours.size(), 24u);
    EXPECT_EQ(f.active_hours[1], 40);
    EXPECT_EQ(f.active_hours[5], 21);
    ASSERT_EQ(f.app_hours.size(), 2u);
    EXPECT_EQ(f.app_hours[0].hours[1], 40);

    const json j = day_focus_json(f);
    EXPECT_EQ(j["range"], "today");
    EXPECT_EQ(j["top_apps"][0], json({{"count", 3}, {"minutes", 40}, {"name", "Chrome"}}));
    EXPECT_EQ(j.size(), 14u);

    // A span of days has no hour lists; limit 0 keeps no entries.
    const DayFocus week = build_day_focus(ledger, snaps, {kDay - 6 * 86400, kDay + 86400, std::nullopt}, "7d", 0, utc());
    EXPECT_TRUE(week.active_hours.empty());
    EXPECT_TRUE(week.app_hours.empty());
    EXPECT_TRUE(week.top_apps.empty());
    EXPECT_EQ(week.distinct_apps, 2);
    EXPECT_GT(week.total_minutes, 61);  // the earlier hour now lies inside
}

TEST(FocusSummary, AStraddlingHourCountsOnlyItsPartInTheWindow) {
    const FocusWindow w{kDay + 1800, kDay + 86400, kDay};
    const DayFocus f = build_day_focus({{kDay, "Editor", "", "t", 1200}}, {}, w, "today", 8, utc());
    EXPECT_EQ(f.total_minutes, 10);
    EXPECT_EQ(f.active_hours[0], 10);
    EXPECT_FALSE(f.first_snapshot_ts.has_value());
    EXPECT_EQ(day_focus_json(f)["first_snapshot_ts"], nullptr);
}

TEST(FocusSummary, NoHourHoldsMoreTimeThanTheClockGaveIt) {
    const FocusWindow day{kDay, kDay + 86400, kDay};
    // 09:00 booked twice (two runs of capture wrote the same hour), 10:00 sound.
    const std::vector<timetrack::LedgerRow> ledger{{kDay + 9 * 3600, "Editor", "", "a", 3000},
                                                   {kDay + 9 * 3600, "Browser", "docs.example", "b", 3000},
                                                   {kDay + 10 * 3600, "Editor", "", "a", 1200}};
    const DayFocus f = build_day_focus(ledger, {}, day, "today", 8, utc());
    EXPECT_EQ(f.active_hours[9], 60);
    EXPECT_EQ(f.active_hours[10], 20);
    EXPECT_EQ(f.total_minutes, 80);
    // Each program keeps what the ledger booked to it.
    ASSERT_EQ(f.top_apps.size(), 2u);
    EXPECT_EQ(f.top_apps[0].minutes, 70);
    EXPECT_EQ(f.top_apps[1].minutes, 50);
}

TEST(CoveredSeconds, OverlapsCountOnceAndEmptySpansNothing) {
    struct Case {
        const char* what;
        std::vector<Interval> intervals;
        std::int64_t covered;
    };
    const std::vector<Case> cases = {
        {"overlap and a gap", {{10, 20}, {15, 30}, {40, 50}}, 30},
        {"spans that touch", {{10, 20}, {20, 30}}, 20},
        {"only empty spans", {{5, 5}, {9, 3}}, 0},
        {"no spans", {}, 0},
        {"out of order, one inside another", {{40, 50}, {0, 100}, {20, 30}}, 100},
        {"empty spans beside real ones", {{7, 7}, {0, 4}, {9, 2}, {3, 6}}, 6},
    };
    for (const auto& c : cases) EXPECT_EQ(covered_seconds(c.intervals), c.covered) << c.what;
}

TEST(CoveredSeconds, ManySpansTakeTheGeneralSortWithTheSameResult) {
    // 30 spans of 10 s each, every other second of a 600 s stretch, given in
    // reverse: more than the small-set path handles.
    std::vector<Interval> spans;
    for (int i = 29; i >= 0; --i) spans.push_back({i * 20, i * 20 + 10});
    EXPECT_EQ(covered_seconds(spans), 300);
    spans.push_back({0, 600});
    EXPECT_EQ(covered_seconds(spans), 600);
}

}  // namespace
}  // namespace tarnwick::focus

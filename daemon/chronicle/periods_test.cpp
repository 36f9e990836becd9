#include "daemon/chronicle/periods.h"

#include <gtest/gtest.h>

#include <date/tz.h>

namespace tarnwick::chronicle {
namespace {

using date::days;
using date::sys_days;

sys_days d(const char* key) { return *parse_day_key(key); }

TEST(ChroniclePeriods, KeysRoundTripAtEveryLevel) {
    struct Case {
        Period p;
        const char* key;
    };
    const Case cases[] = {
        {Period::day(d("2025-03-12")), "2025-03-12"},
        {Period::week_of(d("2025-03-05")), "2025-W10"},
        // ISO weeks belong to the year of their Thursday.
        {Period::week_of(d("2024-12-30")), "2025-W01"},
        {Period::week_of(d("2021-01-03")), "2020-W53"},
        {Period::month_of(d("2025-02-28")), "2025-02"},
        {Period::year_of(d("2025-07-01")), "2025"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_period_key(c.p), c.key);
        auto back = parse_period_key(period_level(c.p), c.key);
        ASSERT_TRUE(back) << c.key;
        EXPECT_EQ(*back, c.p) << c.key;
    }
    EXPECT_EQ(day_key(Period::week_of(d("2025-03-05")).date), "2025-03-03");
    for (auto [level, key] : {std::pair{ChronicleLevel::day, "2025-02-30"}, {ChronicleLevel::week, "2025-W54"},
                              {ChronicleLevel::week, "2025-10"}, {ChronicleLevel::month, "2025-13"},
                              {ChronicleLevel::year, "20x5"}, {ChronicleLevel::hour, "2025-03-12T09"},
                              {ChronicleLevel::decade, "2020"}})
        EXPECT_FALSE(parse_period_key(level, key)) << key;
}

TEST(ChroniclePeriods, ParentsClimbOneLevel) {
    // A day marks its week and its month; a week the month of its Thursday.
    auto parents = parent_periods(Period::day(d("2025-03-31")));
    ASSERT_EQ(parents.size(), 2u);
    EXPECT_EQ(format_period_key(parents[0]), "2025-W14");
    EXPECT_EQ(format_period_key(parents[1]), "2025-03");
    EXPECT_EQ(format_period_key(parent_periods(parents[0])[0]), "2025-04");
    EXPECT_EQ(format_period_key(parent_periods(Period::month_of(d("2025-03-01")))[0]), "2025");
    EXPECT_TRUE(parent_periods(Period::year_of(d("2025-03-01"))).empty());
}

TEST(ChroniclePeriods, HourKeysAroundClockChanges) {
    const auto* sto = date::locate_zone("Europe/Stockholm");
    // 2025-03-30 02:00 does not exist; 2025-10-26 02:00 happens twice.
    auto spring = hour_start(sto, "2025-03-30T02");
    ASSERT_FALSE(spring);
    EXPECT_EQ(spring.error().message(), "Ambiguous local hour: 2025-03-30T02");
    auto autumn = hour_start(sto, "2025-10-26T02");
    ASSERT_FALSE(autumn);
    EXPECT_EQ(autumn.error().message(), "Ambiguous local hour: 2025-10-26T02");
    auto before = hour_start(sto, "2025-03-30T01");
    auto after = hour_start(sto, "2025-03-30T03");
    ASSERT_TRUE(before && after);
    EXPECT_EQ(*after - *before, 3600);  // the skipped hour is no hour at all
    EXPECT_FALSE(hour_start(sto, "2025-03-30 03"));
    EXPECT_FALSE(hour_start(sto, "2025-03-30T24"));

    const auto* utc = date::locate_zone("UTC");
    EXPECT_EQ(*hour_start(utc, "2025-03-09T14"), 1'741'528'800);
    EXPECT_EQ(format_hour_key(utc, 1'741'532'399), "2025-03-09T14");
    EXPECT_EQ(format_hour_key(sto, 1'741'532'399), "2025-03-09T15");
}

TEST(ChroniclePeriods, DuePeriodsWaitForTheirChildren) {
    CatchUpScan scan;
    // Hour rows on Wednesday 2025-03-12 and Thursday 13th.
    scan.hour_days = {d("2025-03-12"), d("2025-03-13")};

    // On the 12th nothing is due; on the 13th the 12th is.
    EXPECT_TRUE(due_periods(scan, d("2025-03-12")).empty());
    auto due = due_periods(scan, d("2025-03-13"));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(format_period_key(due[0]), "2025-03-12");

    // After a week away: days first, latest first; the week waits for them.
    due = due_periods(scan, d("2025-03-20"));
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(format_period_key(due[0]), "2025-03-13");
    EXPECT_EQ(format_period_key(due[1]), "2025-03-12");

    scan.periods[Period::day(d("2025-03-12"))] = false;
    scan.periods[Period::day(d("2025-03-13"))] = false;
    due = due_periods(scan, d("2025-03-20"));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(format_period_key(due[0]), "2025-W11");

    // A dirty day holds its week back.
    scan.periods[Period::day(d("2025-03-13"))] = true;
    EXPECT_TRUE(due_periods(scan, d("2025-03-20")).empty());
    scan.periods[Period::day(d("2025-03-13"))] = false;

    scan.periods[Period::week_of(d("2025-03-12"))] = false;
    EXPECT_TRUE(due_periods(scan, d("2025-03-31")).empty());
    due = due_periods(scan, d("2025-04-01"));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(format_period_key(due[0]), "2025-03");

    // A month whose last week ends in the next month waits for its Sunday.
    CatchUpScan jan;
    jan.hour_days = {d("2025-01-28")};
    jan.periods[Period::day(d("2025-01-28"))] = false;
    jan.periods[Period::week_of(d("2025-01-28"))] = false;  // 2025-W05, Thursday 30 January
    for (const char* today : {"2025-02-01", "2025-02-02"})
        for (const Period& p : due_periods(jan, d(today))) EXPECT_NE(format_period_key(p), "2025-01") << today;
    due = due_periods(jan, d("2025-02-03"));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(format_period_key(due[0]), "2025-01");
}

TEST(ChroniclePeriods, BackoffDoublesFrom15MinutesToADay) {
    const std::int64_t want[] = {900, 1800, 3600, 7200, 14400, 28800, 57600, 86400, 86400};
    for (std::uint32_t i = 0; i < std::size(want); ++i) EXPECT_EQ(backoff_delay(i + 1), want[i]) << i;
    EXPECT_EQ(backoff_delay(1000), 86400);

    const Period a = Period::day(d("2025-03-12")), b = Period::day(d("2025-03-11"));
    PeriodBackoffMap map;
    record_attempt(map, a, 1000);
    EXPECT_EQ(next_due_period(map, {a, b}, 1000), b);
    EXPECT_EQ(next_due_period(map, {a, b}, 1900), a);
    record_attempt(map, a, 1900);
    EXPECT_EQ(map[a].next_at, 1900 + 1800);
    EXPECT_EQ(next_due_period(map, {a}, 2000), std::nullopt);
    // A period that is no longer due loses its entry.
    EXPECT_EQ(next_due_period(map, {b}, 2000), b);
    EXPECT_TRUE(map.empty());
}

TEST(ChroniclePeriods, HoursBetweenCompletedHoursAreMissed) {
    const auto* utc = date::locate_zone("UTC");
    const std::int64_t nine = *hour_start(utc, "2025-03-12T09") + 300;
    std::optional<std::int64_t> last;
    std::set<std::string> missed;
    record_hour_done(utc, last, missed, nine);
    EXPECT_TRUE(missed.empty());
    record_hour_done(utc, last, missed, nine + 4 * 3600 + 600);
    EXPECT_EQ(missed, (std::set<std::string>{"2025-03-12T10", "2025-03-12T11", "2025-03-12T12"}));
    EXPECT_EQ(*last, nine + 4 * 3600 + 600);
}

}  // namespace
}  // namespace tarnwick::chronicle

#include "daemon/calendar/grammar.h"

#include <gtest/gtest.h>

namespace tarnwick::calendar {
namespace {

using namespace date::literals;

DateTime at(date::year_month_day d, int h, int m = 0) {
    return DateTime{date::local_days{d}} + std::chrono::hours(h) + std::chrono::minutes(m);
}
Date day(date::year_month_day d) { return Date{date::local_days{d}}; }

TEST(CalendarGrammar, EventLabelsReadTheirTimesTitleCalendarAndStatus) {
    struct Case {
        const char* label;
        std::optional<EventWhen> when;  // nullopt: no event
        const char* title = "";
        const char* calendar = "";
        EventStatus status = EventStatus::active;
    };
    const Case cases[] = {
        {"10am to 11am, Team sync, Ann Lee, Accepted, No location, January 5, 2026",
         Timed{at(2026_y / 1 / 5, 10), at(2026_y / 1 / 5, 11)}, "Team sync", "Ann Lee"},
        {"11pm to 1am, Late call, Ann Lee, No location, January 5, 2026",
         Timed{at(2026_y / 1 / 5, 23), at(2026_y / 1 / 6, 1)}, "Late call", "Ann Lee"},
        {"9am to 9am, Long one, Ann Lee, No location, January 5, 2026",
         Timed{at(2026_y / 1 / 5, 9), at(2026_y / 1 / 6, 9)}, "Long one", "Ann Lee"},
        {"10am to 11am, Team sync, Ann Lee, No location,", std::nullopt},
        {"All day, Offsite, Ann Lee, No location,", Undated{}, "Offsite", "Ann Lee"},
        {"All day, Holiday, Calendar: Holidays, January 6, 2026", AllDay{day(2026_y / 1 / 6), day(2026_y / 1 / 6)},
         "Holiday", "Holidays"},
        {"All day, Offsite, Ann Lee, January 5 – 7, 2026", AllDay{day(2026_y / 1 / 5), day(2026_y / 1 / 7)},
         "Offsite", "Ann Lee"},
        {"All day, Trip, Ann Lee, December 30 – January 2, 2026",
         AllDay{day(2026_y / 12 / 30), day(2027_y / 1 / 2)}, "Trip", "Ann Lee"},
        {"January 5, 2026 at 10pm to January 6, 2026 at 2am, Flight, Ann Lee, No location,",
         Timed{at(2026_y / 1 / 5, 22), at(2026_y / 1 / 6, 2)}, "Flight", "Ann Lee"},
        {"January 5, 2026 at 10pm to January 5, 2026 at 10pm, Flight, Ann Lee, No location,", std::nullopt},
        {"10am to 11am, Accepted, January 5, 2026", std::nullopt},
        {"10am to 11am, Sync, Ann Lee, Declined, No location, January 5, 2026",
         Timed{at(2026_y / 1 / 5, 10), at(2026_y / 1 / 5, 11)}, "Sync", "Ann Lee", EventStatus::cancelled},
        {"10am to 11am, Sync, Ann Lee, Maybe, January 5, 2026",
         Timed{at(2026_y / 1 / 5, 10), at(2026_y / 1 / 5, 11)}, "Sync", "Ann Lee", EventStatus::tentative},
        {"10am to 11am, Cancelled: Sync, Ann Lee, Accepted, January 5, 2026",
         Timed{at(2026_y / 1 / 5, 10), at(2026_y / 1 / 5, 11)}, "Cancelled: Sync", "Ann Lee",
         EventStatus::cancelled},
        {"10am to 11am, Weekly, Everyone else has declined, Ann Lee, No location, January 5, 2026",
         Timed{at(2026_y / 1 / 5, 10), at(2026_y / 1 / 5, 11)}, "Weekly", "Ann Lee"},
        {"10am to 11am, Sync, Ann Lee, No location, Location: Room 4, January 5, 2026", std::nullopt},
        {"10am to 11am, Sync, Ann Lee, 10am to 11am, Review, Bo, January 5, 2026", std::nullopt},
        {"10am to 11am, Review of January 5, 2026 notes, Ann Lee, January 5, 2026", std::nullopt},
        {"10am to 11am, Sync, Ann Lee, February 30, 2026", std::nullopt},
        {"14:00 to 15:30, Review, Bo, Location: Room 4, Color: Tomato, March 2, 2026",
         Timed{at(2026_y / 3 / 2, 14), at(2026_y / 3 / 2, 15, 30)}, "Review", "Bo"},
    };
    for (const auto& c : cases) {
        auto got = parse_event_label(c.label);
        if (!c.when) {
            EXPECT_FALSE(got.has_value()) << c.label;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.label;
        EXPECT_EQ(got->when, *c.when) << c.label;
        EXPECT_EQ(got->title, c.title) << c.label;
        EXPECT_EQ(got->calendar, c.calendar) << c.label;
        EXPECT_EQ(got->status, c.status) << c.label;
    }
    auto appt = parse_event_label("10am to 11am, appointment schedule: Office hours, Ann Lee, January 5, 2026");
    ASSERT_TRUE(appt);
    EXPECT_TRUE(appt->appointment_schedule);
    EXPECT_EQ(appt->title, "appointment schedule: Office hours");
}

TEST(CalendarGrammar, ClocksDatesAndOffsets) {
    struct Clock {
        const char* text;
        std::optional<std::int32_t> seconds;
    };
    const Clock clocks[] = {{"12am", 0},       {"12pm", 12 * 3600}, {"9:30PM", 21 * 3600 + 1800},
                            {"14:05", 50700},  {"0am", std::nullopt}, {"24:00", std::nullopt},
                            {"9:", std::nullopt}, {":30", std::nullopt}, {"13pm", std::nullopt}};
    for (const auto& c : clocks) EXPECT_EQ(parse_clock(c.text), c.seconds) << c.text;

    EXPECT_EQ(nearest_date(2, 29, day(2025_y / 3 / 1)), day(2024_y / 2 / 29));
    EXPECT_EQ(nearest_date(1, 2, day(2026_y / 12 / 30)), day(2027_y / 1 / 2));
    EXPECT_EQ(nearest_date(12, 31, day(2026_y / 1 / 1)), day(2025_y / 12 / 31));
    EXPECT_EQ(nearest_date(13, 1, day(2026_y / 1 / 1)), std::nullopt);
    // Equally far on both sides (a leap year between): the earlier wins.
    EXPECT_EQ(nearest_date(7, 2, day(2024_y / 1 / 1)), day(2023_y / 7 / 2));

    EXPECT_EQ(gmt_offsets({"GMT", "GMT+1", "GMT-05:30", "GMT+0530", "GMT+15", "UTC", "xGMT+1"}),
              (std::vector<std::int32_t>{0, 3600, -19800, 19800}));

    EXPECT_EQ(google_account_key("x\nGoogle Account: Ann Lee  (Ann.Lee@Example.com)\n"),
              "google:ann.lee@example.com");
    EXPECT_EQ(google_account_key("Google Account: Ann Lee"), std::nullopt);

    struct Page {
        const char* app;
        const char* address;
        std::optional<std::string> key;
    };
    const Page pages[] = {
        {"Google Chrome", "https://Calendar.Google.com/calendar/u/1/r/week", "google chrome|calendar.google.com/u/1"},
        {"Firefox", "https://calendar.google.com/calendar/u/0", "firefox|calendar.google.com/u/0"},
        {"Firefox", "https://calendar.google.com/calendar/r/week", std::nullopt},
        {"Firefox", "https://calendar.google.com/calendar/u/x1/", std::nullopt},
        {"Firefox", "https://calendar.google.com/Calendar/u/1/", std::nullopt},
        {"Firefox", "https://mail.google.com/calendar/u/1/", std::nullopt},
        {"Firefox", "not a url", std::nullopt},
    };
    for (const auto& p : pages) EXPECT_EQ(google_calendar_page_key(p.app, p.address), p.key) << p.address;
    EXPECT_EQ(google_calendar_page_key("Firefox", std::nullopt), std::nullopt);

    EXPECT_TRUE(is_cancelled_title("CANCELED: sync"));
    EXPECT_TRUE(is_cancelled_title("INSTÄLLT: möte"));
    EXPECT_FALSE(is_cancelled_title(" cancelled: sync"));
}

}  // namespace
}  // namespace tarnwick::calendar

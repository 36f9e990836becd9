#include "daemon/calendar/view.h"

#include <gtest/gtest.h>

#include "daemon/calendar/notion.h"
#include "daemon/calendar/source_app.h"

namespace tarnwick::calendar {
namespace {

using namespace date::literals;

Date view_day(date::year_month_day d) { return Date{date::local_days{d}}; }
DateTime view_at(date::year_month_day d, int h, int m = 0) {
    return DateTime{date::local_days{d}} + std::chrono::hours(h) + std::chrono::minutes(m);
}
std::vector<std::string> titles(const CalendarView& v) {
    std::vector<std::string> out;
    for (const auto& e : v.events) out.push_back(e.title);
    return out;
}

std::optional<CalendarView> google(std::string_view content, std::string_view title = "Google Calendar - Week") {
    return parse_calendar_view("Google Chrome", std::nullopt, title, content);
}

TEST(GoogleCalendarPage, WeekViewTellsCompleteDaysAndEvents) {
    const std::string page =
        "Switch to Calendar\n"
        "Google Account: Ann Lee (ann@example.com)\n"
        "Week of January 5, 2026, 4 events\n"
        "GMT+01:00\n"
        "2 events, Monday, January 5 | 10am to 11am, Team sync, Ann Lee, Accepted, No location, January 5, 2026\r\n"
        "11pm to 1am, Late call, Bo, No location, January 5, 2026\n"
        "10am to 11am, Team sync, Ann Lee, Accepted, No location, January 5, 2026\n"
        "1 event, Tuesday, January 6\n"
        "11pm to 1am, Late call, Bo, No location, January 5, 2026\n"
        "3 events, Wednesday, January 7\n"
        "All day, Offsite, Ann Lee, January 7 – 8, 2026\n"
        "1 event, Thursday, January 8\n"
        "9am to 10am, Stray, Ann Lee, No location, January 9, 2026\n"
        "5 all day events, Monday, January 5\n"
        "GMT+01:00\n";
    auto v = google(page);
    ASSERT_TRUE(v);
    // Monday: two distinct labels as announced (the repeat counts once);
    // Tuesday: the overnight call fits; Wednesday announces 3 but shows 1;
    // Thursday holds a label of another day.
    EXPECT_EQ(v->days, (std::set<Date>{view_day(2026_y / 1 / 5), view_day(2026_y / 1 / 6)}));
    EXPECT_EQ(v->calendars, (std::set<std::string>{"Ann Lee", "Bo"}));
    EXPECT_EQ(titles(*v), (std::vector<std::string>{"Team sync", "Late call", "Stray"}));
    EXPECT_EQ(v->events[1].start, view_at(2026_y / 1 / 5, 23));
    EXPECT_EQ(v->events[1].end, view_at(2026_y / 1 / 6, 1));
    EXPECT_EQ(v->events[0].source_text,
              "10am to 11am, Team sync, Ann Lee, Accepted, No location, January 5, 2026");
    EXPECT_EQ(v->account_key, "google:ann@example.com");
    EXPECT_EQ(v->page_key, std::nullopt);
    EXPECT_EQ(v->zone_offset_s, 3600);
    EXPECT_FALSE(v->event_dialog);
}

TEST(GoogleCalendarPage, ColumnsSeenTwiceNamedColumnsAndReadingState) {
    struct Case {
        const char* name;
        std::string content;
        std::set<Date> days;
        std::vector<std::string> titles;
    };
    const std::string sync = "10am to 11am, Sync, Ann Lee, No location, January 5, 2026\n";
    const std::string review = "1pm to 2pm, Review, Ann Lee, No location, January 5, 2026\n";
    const Case cases[] = {
        {"same column twice, same labels",
         "Week of January 5, 2026, 1 event\n1 event, Monday, January 5\n" + sync + "1 event, Monday, January 5\n" +
             sync,
         {view_day(2026_y / 1 / 5)}, {"Sync"}},
        {"same column twice, other labels",
         "Week of January 5, 2026, 1 event\n1 event, Monday, January 5\n" + sync + "1 event, Monday, January 5\n" +
             review,
         {}, {"Sync", "Review"}},
        {"day header before any range header",
         "1 event, Monday, January 5\n" + sync, {}, {"Sync"}},
        {"one-day view with named columns",
         "Monday, January 5, 2026, 2 events\n1 event, Room A\n" + sync + "No events, Room B\n",
         {view_day(2026_y / 1 / 5)}, {"Sync"}},
        {"named columns without a one-day view",
         "January 2026, 2 events\n1 event, Room A\n" + sync + "No events, Room B\n", {}, {"Sync"}},
        {"headers without events", "Week of January 5, 2026, 0 events\nNo events, Monday, January 5\n",
         {view_day(2026_y / 1 / 5)}, {}},
    };
    for (const auto& c : cases) {
        auto v = google(c.content);
        ASSERT_TRUE(v) << c.name;
        EXPECT_EQ(v->days, c.days) << c.name;
        EXPECT_EQ(titles(*v), c.titles) << c.name;
    }
    // A Google page that yields nothing is no view (and no Notion screen).
    EXPECT_FALSE(google("Switch to Calendar\nnothing here\n"));
}

TEST(GoogleCalendarPage, RecognitionOffsetsAndDialog) {
    const std::string body = "Week of January 5, 2026, 0 events\nNo events, Monday, January 5\n";
    EXPECT_TRUE(parse_calendar_view("Firefox", std::nullopt, "Team sync - Calendar - Work", body));
    EXPECT_TRUE(parse_calendar_view("Firefox", "https://calendar.google.com/calendar/u/2/r", "x", body));
    EXPECT_TRUE(parse_calendar_view("Firefox", "https://example.com/", "Google Calendar", body));
    EXPECT_FALSE(parse_calendar_view("Firefox", "https://example.com/", "Calendar", body));

    auto v = parse_calendar_view("Firefox", "https://calendar.google.com/calendar/u/2/r", "x",
                                 body + "GMT+01:00\nGMT+02:00\nEdit event\n");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->page_key, "firefox|calendar.google.com/u/2");
    EXPECT_EQ(v->zone_offset_s, std::nullopt);
    EXPECT_TRUE(v->event_dialog);
}

TEST(NotionCalendar, TimeRanges) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> start;
        std::optional<std::int32_t> end;
        bool reads = true;
    };
    constexpr int H = 3600;
    const Case cases[] = {
        {"9:00 – 10:30 AM", 9 * H, 10 * H + 1800},
        {"11:30 AM – 12:30 PM", 11 * H + 1800, 12 * H + 1800},
        {"12 – 1 PM", 12 * H, 13 * H},
        {"11 – 1 PM", 11 * H, 13 * H},
        {"10:00 PM – 1:00 AM", 22 * H, 1 * H},
        {"22:00 – 01:00", 22 * H, 1 * H},
        {"9:00\u202FAM", 9 * H, std::nullopt},
        {"  9:00\u00A0–\u00A010:00  ", 9 * H, 10 * H},
        {"13 PM", {}, {}, false},
        {"0 AM", {}, {}, false},
        {"24:00", {}, {}, false},
        {"9:", {}, {}, false},
        {":30", {}, {}, false},
        {"9:00 am", {}, {}, false},
        {"9 – 10 – 11 AM", {}, {}, false},
    };
    for (const auto& c : cases) {
        auto r = parse_time_range(c.text);
        ASSERT_EQ(r.has_value(), c.reads) << c.text;
        if (!r) continue;
        EXPECT_EQ(r->start, *c.start) << c.text;
        EXPECT_EQ(r->has_end, c.end.has_value()) << c.text;
        if (c.end) {
            EXPECT_EQ(r->end, *c.end) << c.text;
        }
    }
    const DateTime nine = view_at(2025_y / 3 / 3, 9);
    EXPECT_EQ(range_end(view_day(2025_y / 3 / 3), 9 * H, nine), view_at(2025_y / 3 / 4, 9));
    EXPECT_EQ(range_end(view_day(2025_y / 3 / 3), 10 * H, nine), view_at(2025_y / 3 / 3, 10));
}

TEST(NotionCalendar, ScreensReadDaysEventsZoneAndDialog) {
    const std::string standup = "Calendar event: Monday, March 3, 2025, 9:00 – 10:00 AM, Standup, team";
    auto notion = [](const std::string& content) {
        return parse_calendar_view("Notion Calendar", std::nullopt, "Notion Calendar", content);
    };

    auto days_only = notion("Calendar day on screen: Monday, March 3, 2025\n");
    ASSERT_TRUE(days_only);
    EXPECT_EQ(days_only->days, (std::set<Date>{view_day(2025_y / 3 / 3)}));
    EXPECT_TRUE(days_only->events.empty());
    EXPECT_TRUE(days_only->calendars.empty());
    EXPECT_EQ(days_only->account_key, "notion-calendar");
    EXPECT_FALSE(notion("Calendar day on screen: Tuesday, March 3, 2025\n"));
    EXPECT_TRUE(notion("Calendar day on screen: mon, mar 3, 2025"));

    auto v = notion("Calendar day on screen: Monday, March 3, 2025\r\n" + standup + "\r\n" +
                    "Calendar event: Monday, March 3, 2025, 9:00 – 10:00 AM\n"
                    "Calendar event: Monday, March 3, 2025, 11 PM – 1 AM, Canceled: Late\n"
                    "Calendar event: Funday, March 3, 2025, 9 AM, Bad date\n"
                    "CET\nGMT+1\n\nOrganizer\n");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->events.size(), 2u);
    EXPECT_EQ(v->events[0], (CalendarEvent{"Standup, team", "Notion Calendar", view_at(2025_y / 3 / 3, 9),
                                           view_at(2025_y / 3 / 3, 10), EventStatus::active, standup}));
    EXPECT_EQ(v->events[1].end, view_at(2025_y / 3 / 4, 1));
    EXPECT_EQ(v->events[1].status, EventStatus::cancelled);
    EXPECT_EQ(v->calendars, (std::set<std::string>{"Notion Calendar"}));
    EXPECT_EQ(v->zone_offset_s, 3600);
    EXPECT_TRUE(v->event_dialog);

    struct Zone {
        std::string lines;
        std::optional<std::int32_t> offset;
    };
    const Zone zones[] = {
        {"CET\nEET\n", std::nullopt},
        {"UTC\u221205:00\n", -18000},
        {"GMT+5:30\n", 19800},
        {"GMT+0530\nUTC+15\n", std::nullopt},
        {"  PDT  \n", -7 * 3600},
    };
    for (const auto& z : zones) {
        auto zv = notion(standup + "\n" + z.lines);
        ASSERT_TRUE(zv);
        EXPECT_EQ(zv->zone_offset_s, z.offset) << z.lines;
    }
    auto edge = notion("Organizer\n" + standup + "\nOrganizer");
    ASSERT_TRUE(edge);
    EXPECT_FALSE(edge->event_dialog);
}

TEST(NotionCalendar, OnlyNotionCalendarScreensAreRead) {
    const std::string standup = "Calendar event: Monday, March 3, 2025, 9:00 – 10:00 AM, Standup\n";
    EXPECT_TRUE(parse_calendar_view("NOTION CALENDAR", std::nullopt, "", standup));
    EXPECT_FALSE(parse_calendar_view("Notion Calendar Beta", std::nullopt, "", standup));
    EXPECT_TRUE(parse_calendar_view("Arc", "https://calendar.notion.so/", "", standup));
    EXPECT_FALSE(parse_calendar_view("Arc", "https://notion.so/calendar", "", standup));
    EXPECT_FALSE(parse_calendar_view("Notion Calendar", std::nullopt, "", "Calendar event: no fields\n"));
}

TEST(AttentionGate, PlainCalendarViewsStayOutOfTheQueueUnlessADialogIsOpen) {
    const auto gate = attention_gate();
    ASSERT_TRUE(gate.is_source && gate.calendar_view);
    const std::string standup = "Calendar event: Monday, March 3, 2025, 9:00 – 10:00 AM, Standup\n";
    EXPECT_EQ(gate.calendar_view("Notion Calendar", std::nullopt, "", standup), false);
    EXPECT_EQ(gate.calendar_view("Notion Calendar", std::nullopt, "", standup + "Organizer\n"), true);
    EXPECT_EQ(gate.calendar_view("Mail", std::nullopt, "Inbox", "Hello"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::calendar

#include "daemon/calendar/source_app.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnwick::calendar {
namespace {

TEST(SourceApp, AppsHostsAndTitlesDecide) {
    struct Case {
        const char* app;
        std::optional<std::string_view> url;
        const char* title;
        bool want;
    };
    const Case cases[] = {
        // the mail clients, calendars and task tools of this desktop
        {"evolution", std::nullopt, "", true},
        {"Geary", std::nullopt, "", true},
        {"kmail", std::nullopt, "", true},
        {"thunderbird", std::nullopt, "", true},
        {"gnome-calendar", std::nullopt, "", true},
        {"org.gnome.Calendar", std::nullopt, "", true},
        {"korganizer", std::nullopt, "", true},
        {"endeavour", std::nullopt, "", true},
        {"evolution-alarm-notify", std::nullopt, "", false},
        {"gedit", std::nullopt, "", false},
        {"Microsoft Outlook", std::nullopt, "", false},  // no such program here
        {"Google Chrome", "https://mail.google.com/mail/u/0/#inbox", "x", true},
        {"Google Chrome", "https://example.com/", "Inbox - Gmail", false},  // a usable host decides alone
        {"Google Chrome", std::nullopt, "Inbox - Gmail", true},
        {"Safari", "https://www.icloud.com/calendar/", "", true},
        {"Safari", "https://www.icloud.com/", "", false},
        {"Chrome", "https://a.b.groovehq.com/x", "", true},
        {"Chrome", "https://groovehq.com/", "", true},
        {"gnome-calendar", "https://calendly.com/ann/30min", "", false},
        {"Chrome", std::nullopt, "- google calendar", false},  // 17 characters
        {"Chrome", std::nullopt, " - GOOGLE CALENDAR", true},
        {"Chrome", "not a url", "Inbox - Gmail", true},
        {"Chrome", std::nullopt, "Inbox - jane@example.com - Company Mail", true},
    };
    for (const auto& k : cases)
        EXPECT_EQ(classify_source_app(k.app, k.url, k.title), k.want) << k.app << " " << k.url.value_or("-") << " "
                                                                        << k.title;
}

TEST(SourceApp, BookingLinks) {
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {std::nullopt, false},
        {"calendly.com/ann", false},  // no scheme
        {"https://calendar.notion.so/meet/ann", true},
        {"https://calendar.notion.so/week", false},
        {"https://team.calendly.com/x", true},
        {"https://notcalendly.com/x", false},
        {"https://app.hubspot.com/meetings/ann", true},
        {"https://myhubspot.com/meetings/ann", true},
        {"https://app.hubspot.com/contacts", false},
        {"https://outlook.office.com/bookwithme/user/abc", true},
        {"https://outlook.office.com/mail/", false},
        {"HTTPS://CALENDLY.COM/ANN", true},
        {"https://ann.as.me/", true},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(is_booking_link(url), want) << url.value_or("-");
}

}  // namespace
}  // namespace tarnwick::calendar

namespace tarnwick::calendar {
namespace {

TEST(CalendarSurface, ExcerptsFromCalendarsAreKnownByAppOrAddress) {
    struct Case {
        const char* entry;
        bool calendar;
    } cases[] = {
        {R"({"app":"Google Calendar","url":null})", true},
        {R"({"app":"korganizer"})", true},
        {R"({"app":"org.kde.merkuro.calendar"})", true},
        {R"({"app":"evolution"})", false},  // mail as much as calendar
        {R"({"app":"Chrome","url":"https://calendar.google.com/r/week"})", true},
        {R"({"app":"Edge","url":"https://outlook.office.com/calendar/view/day"})", true},
        {R"({"app":"Edge","url":"https://outlook.office.com/mail/inbox"})", false},
        {R"({"app":"geary","url":"https://mail.example.com/calendar-notes"})", false},
        {R"({"app":"Slack","url":"not a url calendar."})", false},
        {R"({"app":5,"url":["calendar."]})", false},
        {R"("Calendar")", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_calendar_surface(nlohmann::json::parse(c.entry)), c.calendar) << c.entry;
}

}  // namespace
}  // namespace tarnwick::calendar

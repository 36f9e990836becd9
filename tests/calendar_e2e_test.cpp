// Calendar sync end to end: the real daemon captures a simulated Google
// Calendar page, keeps its events as attention items, and a later complete
// view of the same day without one event removes only that event.
#include <signal.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/test_daemon.h"

namespace fs = std::filesystem;

namespace {

using tarnwick::testing::DaemonHome;
using tarnwick::testing::rows;
using tarnwick::testing::TestDaemon;
using tarnwick::testing::eventually;

struct Today {
    std::string weekday, month;
    int day = 0, year = 0;
};

Today today_utc() {
    static const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return {kDays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900};
}

// A Chrome window on Google Calendar showing today's column in full.
fs::path write_calendar_scene(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& events) {
    const Today t = today_utc();
    const std::string date = t.month + " " + std::to_string(t.day) + ", " + std::to_string(t.year);
    std::vector<std::string> lines = {
        "Google Account: Ann Lee (ann@example.com)",
        "Week of " + date + ", " + std::to_string(events.size()) + " events",
        "GMT+00:00",
        std::to_string(events.size()) + " events, " + t.weekday + ", " + t.month + " " + std::to_string(t.day),
    };
    for (const auto& [when, title] : events)
        lines.push_back(when + ", " + title + ", Ann Lee, Accepted, No location, " + date);
    nlohmann::json children = nlohmann::json::array();
    for (std::size_t i = 0; i < lines.size(); ++i)
        children.push_back({{"id", "l" + std::to_string(i)}, {"role", "label"}, {"name", lines[i]}});
    nlohmann::json doc = {
        {"tick", 5000000},
        {"idle_ms", 100},
        {"processes", {{{"pid", 10}, {"image", "/usr/bin/chrome"}}}},
        {"windows",
         {{{"window", 100},
           {"pid", 10},
           {"title", "Google Calendar - Week of " + date + " - Google Chrome"},
           {"wm_class", {"google-chrome", "Google-chrome"}},
           {"element",
            {{"id", "root"},
             {"role", "frame"},
             {"name", "Google Calendar - Week of " + date + " - Google Chrome"},
             {"children",
              {{{"id", "doc"},
                {"role", "document web"},
                {"name", "Google Calendar"},
                {"value", "https://calendar.google.com/calendar/u/0/r/week"},
                {"children", children}}}}}}}}},
        {"foreground", 100},
    };
    const auto path = dir / "calendar-scene.json";
    std::ofstream(path) << doc.dump();
    return path;
}

const char* kEvents =
    "SELECT title || '|' || status || '|' || calendars FROM attention_items WHERE kind='event' ORDER BY starts_at";

TEST(CalendarE2E, ACalendarPageIsSyncedAndALaterViewOfTheDayRemovesOnlyTheMissingEvent) {
    DaemonHome home;
    const std::string cal = "[\"google:ann@example.com|Ann Lee\"]";
    {
        const auto scene = write_calendar_scene(
            home.tmp.path(), {{"9am to 10am", "Standup"}, {"11am to 12pm", "Design review"}, {"2pm to 3pm", "Retro"}});
        TestDaemon d(home, {{"TARNWICK_SIM_SCENE", scene.string()}});
        // The database is read only once the daemon has opened it.
        ASSERT_TRUE(d.port) << d.why();
        std::vector<std::string> got;
        ASSERT_TRUE(eventually([&] {
            got = rows(home.database(), kEvents);
            return got.size() >= 3 || !d.running();
        })) << home.logs();
        EXPECT_EQ(got, (std::vector<std::string>{"Standup|active|" + cal, "Design review|active|" + cal,
                                                 "Retro|active|" + cal}));
        ASSERT_TRUE(d.stop());
    }
    // The same day, shown in full, without the design review.
    const auto scene =
        write_calendar_scene(home.tmp.path(), {{"9am to 10am", "Standup"}, {"2pm to 3pm", "Retro"}});
    TestDaemon d(home, {{"TARNWICK_SIM_SCENE", scene.string()}});
    ASSERT_TRUE(d.port) << d.why();
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
        got = rows(home.database(), kEvents);
        return (got.size() == 3 && got[1].find("|cancelled|") != std::string::npos) || !d.running();
    })) << home.logs();
    EXPECT_EQ(got, (std::vector<std::string>{"Standup|active|" + cal, "Design review|cancelled|[]",
                                             "Retro|active|" + cal}));
}

}  // namespace

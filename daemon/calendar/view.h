// One calendar screen as the daemon reads it: the events on screen, the days
// whose list of events is shown completely, and whether an event's detail
// dialog is open. Built afresh from each capture and dropped after use.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

namespace tarnwick::calendar {

// A local date, and a local date with a time of day (the time the screen
// shows; no time zone).
using Date = date::local_days;
using DateTime = date::local_seconds;

enum class EventStatus : std::uint8_t { cancelled = 0, tentative = 1, active = 2 };

struct CalendarEvent {
    std::string title;
    std::string calendar;
    DateTime start;
    std::optional<DateTime> end;
    EventStatus status = EventStatus::active;
    std::string source_text;  // the screen text the event was read from

    bool operator==(const CalendarEvent&) const = default;
};

struct CalendarView {
    std::optional<std::string> account_key;
    std::optional<std::string> page_key;
    std::optional<std::int32_t> zone_offset_s;  // seconds east of UTC
    std::vector<CalendarEvent> events;
    std::set<Date> days;               // days shown completely
    std::set<std::string> calendars;   // calendars read on those days
    bool event_dialog = false;
};

// Reads a captured screen as a calendar: the Google Calendar web page first,
// then Notion Calendar (application or web page). Nothing when the screen is
// neither or yields nothing.
std::optional<CalendarView> parse_calendar_view(std::string_view app, std::optional<std::string_view> address,
                                                std::string_view title, std::string_view content);

// The Google Calendar page reader on its own.
std::optional<CalendarView> read_google_calendar_page(std::string_view app, std::optional<std::string_view> address,
                                                      std::string_view title, std::string_view content);

}  // namespace tarnwick::calendar

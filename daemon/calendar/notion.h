// Notion Calendar screens: one "Calendar event: " accessibility line per
// visible event ("Calendar event: Monday, March 3, 2025, 9:00 – 10:00 AM,
// Standup"), "Calendar day on screen: " lines for the days shown, and a
// time-zone line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "daemon/calendar/view.h"

namespace tarnwick::calendar {

// Steps through a text line by line ("\n", with one "\r" before it removed;
// a last line without "\n" counts).
class LineIterator {
public:
    explicit LineIterator(std::string_view text) : rest_(text) {}
    std::optional<std::string_view> next();

private:
    std::string_view rest_;
    bool done_ = false;
};

enum class Meridiem { none, am, pm };
struct NotionClock {
    std::uint64_t hour = 0;
    std::uint64_t minute = 0;
    Meridiem meridiem = Meridiem::none;
};

// "9", "9:30", "9:30 AM", "12 PM" (upper case, with the space).
std::optional<NotionClock> parse_notion_clock(std::string_view text);
struct TimeRange {
    std::int32_t start = 0;  // seconds since midnight
    bool has_end = false;
    std::int32_t end = 0;
};
// "9:00 – 10:30 AM" or one clock. The start borrows the end's AM/PM when it
// has none; an end at or before the start is left for `range_end`.
std::optional<TimeRange> parse_time_range(std::string_view text);
// The date at the end time, a day later when that is not after `start`.
DateTime range_end(Date day, std::int32_t end_time, DateTime start);
CalendarEvent make_notion_event(std::string title, DateTime start, std::optional<DateTime> end,
                                std::string_view line);
// "Monday, March 3, 2025" (names in full or as three letters, any case); the
// weekday must agree with the date.
std::optional<Date> parse_long_date(std::string_view text);

// The next line that reads as an event / states a zone offset (seconds).
std::optional<CalendarEvent> next_notion_event(LineIterator& lines);
std::optional<std::int32_t> next_zone_offset(LineIterator& lines);

// The Notion Calendar reader of `parse_calendar_view`, once the screen is
// known to be Notion Calendar.
std::optional<CalendarView> read_notion_calendar_screen(std::string_view content);

}  // namespace tarnwick::calendar

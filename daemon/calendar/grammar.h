// The fixed grammar of Google Calendar's accessibility labels: one English
// line per event chip, day column and view header. Read without a language
// model; every reader returns nothing for text that does not fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/regex.h"
#include "daemon/calendar/view.h"

namespace tarnwick::calendar {

inline constexpr std::string_view kGoogleCalendarHost = "calendar.google.com";

struct CalendarGrammar {
    Regex event;
    Regex label_start;
    Regex day_header;
    Regex column_header;
    Regex range_header;
    Regex account;
    Regex gmt_offset;
    Regex boundary;
};

// Built once on first use, then shared read-only.
const CalendarGrammar& calendar_grammar();

struct Timed {
    DateTime start;
    DateTime end;  // always later than start
    bool operator==(const Timed&) const = default;
};
struct AllDay {
    Date first;
    Date last;  // never before first
    bool operator==(const AllDay&) const = default;
};
// An all-day or date-range label without its trailing date.
struct Undated {
    bool operator==(const Undated&) const = default;
};
using EventWhen = std::variant<Timed, AllDay, Undated>;

struct EventLabel {
    std::string title;
    std::string calendar;
    EventWhen when;
    bool appointment_schedule = false;
    EventStatus status = EventStatus::active;
};

std::optional<EventLabel> parse_event_label(std::string_view label);

// Titles starting "cancelled:", "canceled:", "inställt:", "avbokat:" or
// "avbokad:" in any letter case.
bool is_cancelled_title(std::string_view title);

// "10am", "9:30pm", "12am" (midnight), "14:05"; seconds since midnight.
std::optional<std::int32_t> parse_clock(std::string_view text);
// "January 5, 2026" and a clock.
std::optional<DateTime> parse_date_at_clock(std::optional<std::string_view> date_text,
                                            std::optional<std::string_view> clock);
// The existing month/day date nearest to `reference` among the year before,
// the same year and the year after (the earlier one on a tie).
std::optional<Date> nearest_date(unsigned month, unsigned day, Date reference);
// 1..12 for an English month name written as in MONTHS, else 0.
unsigned month_number(std::string_view name);

// "google:" and the signed-in account's e-mail address, lower-cased.
std::optional<std::string> google_account_key(std::string_view page_text);
// "<app>|calendar.google.com/u/<n>" for a Google Calendar address.
std::optional<std::string> google_calendar_page_key(std::string_view app, std::optional<std::string_view> address);
// The offsets (seconds east of UTC) of the texts that are "GMT", "GMT+1",
// "GMT-05:30" and the like, in order; others are skipped.
std::vector<std::int32_t> gmt_offsets(const std::vector<std::string_view>& texts);

// The text of a named group of a match, or nothing when it took no part.
std::optional<std::string_view> named_group(const Regex& re, const RegexMatch& m, std::string_view subject,
                                            std::string_view name);
// The date when it exists in the proleptic Gregorian calendar.
std::optional<Date> make_date(std::int64_t year, unsigned month, std::uint64_t day);

// Reads a whole text as an ASCII decimal number; nothing otherwise.
std::optional<std::uint64_t> read_unsigned(std::string_view s);
std::optional<std::int64_t> read_signed(std::string_view s);

}  // namespace tarnwick::calendar

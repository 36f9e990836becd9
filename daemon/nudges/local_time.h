// Local calendar arithmetic of the nudge pipeline: dates, hours and
// wall-clock times in the machine's time zone (the TZ rules of the C
// library, so a test can set TZ), and the delivery window of each kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick::nudges {

struct LocalDate {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    auto operator<=>(const LocalDate&) const = default;
};

// The calendar date of `t` in local time.
std::optional<LocalDate> local_date(std::int64_t t);
// "%Y-%m-%d" of the local date of `t`; "unknown" outside the calendar.
std::string local_date_text(std::int64_t t);
std::string date_text(const LocalDate& d);
// The date `days` after `d` (negative goes back).
LocalDate add_days(const LocalDate& d, int days);
// 1 = Monday .. 7 = Sunday.
int iso_weekday(const LocalDate& d);
// The hour (0..23) of `t` in local time; 12 outside the calendar's range.
int local_hour(std::int64_t t);
// Seconds since local midnight of `t` (0..86399).
std::optional<std::int64_t> local_seconds_of_day(std::int64_t t);

// The instant of a local wall-clock time: the earlier instant when the
// clock shows it twice, none when it never shows it (a clock change gap).
std::optional<std::int64_t> local_instant(const LocalDate& d, int hour, int minute);
// The instant only when the clock shows that time exactly once that day.
std::optional<std::int64_t> local_instant_unique(const LocalDate& d, int hour, int minute);
// local_instant, with 0 for a time the clock skips.
std::int64_t local_timestamp(const LocalDate& d, int hour, int minute);
// The first existing whole hour from `hour` to 23 of that day.
std::optional<std::int64_t> local_hour_timestamp(const LocalDate& d, int hour);
// One second before the first existing hour of the next local day; `t`
// itself when that cannot be formed.
std::int64_t end_of_local_day(std::int64_t t);

// Whether a nudge of `kind` scheduled for `scheduled_for` may still be shown
// at `now` (test nudges always may).
bool in_delivery_window(std::string_view kind, std::int64_t scheduled_for, const nlohmann::json& meta,
                        std::int64_t now);


// RFC 3339 of `t` in local time with its offset (2025-03-07T14:30:00+02:00).
std::string local_rfc3339(std::int64_t t);
// "%Y-%m-%d %A %H:%M %:z" of `t` in local time; an em dash outside the calendar.
std::string local_firing_time(std::int64_t t);

}  // namespace tarnwick::nudges

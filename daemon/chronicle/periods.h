// Chronicle periods: the hour, day, week, month and year keys, the local
// window of an hour, the parents and children of a period, which finished
// periods are due for a rollup, and the in-memory back-off of periods whose
// rollup keeps failing.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

#include "base/result.h"
#include "daemon/db/chronicle_entry.h"

namespace date {
class time_zone;
}

namespace tarnwick::chronicle {

// One rollup period. `date` is the day itself, the Monday of a week, the
// first day of a month or 1 January of a year.
struct Period {
    enum class Kind : std::uint8_t { day, week, month, year };
    Kind kind = Kind::day;
    date::sys_days date;

    static Period day(date::sys_days d) { return {Kind::day, d}; }
    static Period week_of(date::sys_days d);   // the ISO week holding d
    static Period month_of(date::sys_days d);  // the month holding d
    static Period year_of(date::sys_days d);

    auto operator<=>(const Period&) const = default;
};

ChronicleLevel period_level(const Period& p);
std::string format_period_key(const Period& p);
// None for hour and decade, and for a key that does not parse at the level.
std::optional<Period> parse_period_key(ChronicleLevel level, std::string_view key);
// The last day the period covers.
date::sys_days period_last_day(const Period& p);
// A day: its week and its month; a week: the month of its Thursday; a
// month: its year; a year: none.
std::vector<Period> parent_periods(const Period& p);
// A week's seven days; a month's weeks whose Thursday falls in it, then all
// its days; a year's twelve months; a day none.
std::vector<Period> child_periods(const Period& p);

// "chronicle:" + level name + ":" + period key.
std::string chronicle_vector_key(ChronicleLevel level, std::string_view key);

// "%Y-%m-%d" of a date.
std::string day_key(date::sys_days d);
std::optional<date::sys_days> parse_day_key(std::string_view key);

// The local time zone, passed where keys are made from instants.
using Zone = const date::time_zone*;
// The machine's zone; UTC when it cannot be found.
Zone local_zone();

// "%Y-%m-%dT%H" and the local date of a Unix time in `zone`.
std::string format_hour_key(Zone zone, std::int64_t unix_s);
date::sys_days local_date(Zone zone, std::int64_t unix_s);
// "%H:%M" of a Unix time in `zone`.
std::string local_hh_mm(Zone zone, std::int64_t unix_s);

// The Unix start of an hour key's local hour. Fails on a key that does not
// parse and with "Ambiguous local hour: <key>" when a clock change skips or
// repeats that hour.
Result<std::int64_t> hour_start(Zone zone, std::string_view hour_key);
// Unix time of local midnight at the start of a date; none when that local
// time does not exist.
std::optional<std::int64_t> local_midnight(Zone zone, date::sys_days d);

// What one scan of the chronicle table says: dates with hour rows, and every
// period row with its dirty flag.
struct CatchUpScan {
    std::set<date::sys_days> hour_days;
    std::map<Period, bool> periods;
};

// The finished periods that have material but no row, most recent last day
// first, then the lower level first, then the earlier date.
std::vector<Period> due_periods(const CatchUpScan& scan, date::sys_days today);

struct PeriodBackoff {
    std::uint32_t attempts = 0;
    std::int64_t next_at = 0;
};
using PeriodBackoffMap = std::map<Period, PeriodBackoff>;

// Forgets entries of periods no longer due, then the first due period that
// is not held back at `now`.
std::optional<Period> next_due_period(PeriodBackoffMap& backoff, const std::vector<Period>& due, std::int64_t now);
// Counts one attempt: 900 s doubled per earlier attempt, at most a day.
void record_attempt(PeriodBackoffMap& backoff, const Period& p, std::int64_t now);
std::int64_t backoff_delay(std::uint32_t attempts);

// The hours strictly between the previously completed hour and `hour_unix`
// go into `missed`; then `last_done` becomes `hour_unix`.
void record_hour_done(Zone zone, std::optional<std::int64_t>& last_done, std::set<std::string>& missed,
                      std::int64_t hour_unix);

}  // namespace tarnwick::chronicle

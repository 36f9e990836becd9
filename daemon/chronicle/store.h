// The database side of chronicle generation: chronicle rows by level and
// period, the dirty flags that climb one level per rollup, the inputs of an
// hour and of a rollup, the catch-up scan and the reads of the start-up
// backfill. Every function takes one connection; callers run them as one
// blocking job each and never hold the connection across a model call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/chronicle/periods.h"
#include "daemon/db/chronicle_entry.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::chronicle {

// Inserts the row, or replaces the summary of the stored row of the same
// level and key (keeping its id) and clears its dirty flag.
Result<void> upsert_chronicle_entry(db::Connection& c, const ChronicleEntry& e);
// Rows of one level with from <= key <= to, ascending by key.
Result<std::vector<ChronicleEntry>> list_chronicle_range(db::Connection& c, ChronicleLevel level,
                                                         std::string_view from, std::string_view to);
// Marks the rows directly above the period dirty; missing rows stay missing.
Result<void> mark_ancestor_periods_dirty(db::Connection& c, const Period& p);
// Deletes the period's row; when one was deleted its parents turn dirty.
Result<bool> delete_chronicle_entry(db::Connection& c, const Period& p);

// The hour row, then the drain of working memory up to the hour's end (a
// failed drain leaves the stored row and is not an error).
Result<void> save_hour_entry(db::Connection& c, const ChronicleEntry& e, std::int64_t cutoff);
Result<void> mark_day_dirty(db::Connection& c, std::string_view day_key);
// Stores a rollup and marks the periods above it dirty.
Result<void> store_rollup_entry(db::Connection& c, const ChronicleEntry& e, const Period& p);

// Tracked foreground time of a window, by project and category, as the
// time tracking summarises it; supplied by the wiring.
struct TrackedTimeEntry {
    std::string name;
    std::string kind;  // "project", "category" or "unclassified"
    double seconds = 0;
};
struct TrackedTime {
    double total_seconds = 0;
    std::vector<TrackedTimeEntry> entries;
};
using TrackedTimeFn =
    std::function<Result<std::optional<TrackedTime>>(db::Connection& c, std::int64_t from, std::int64_t to)>;

struct RollupInput {
    std::vector<ChronicleEntry> children;
    std::string highlights;
};
// The rows one level below the period and, for a month, its highlights.
Result<RollupInput> build_rollup_input(db::Connection& c, const Period& p, Zone zone, const TrackedTimeFn& tracked);
// The month's moments part ("Moments:" and its lines), empty without flags.
Result<std::string> month_moments(db::Connection& c, std::string_view month_key);
// The tracked-time part of a month's highlights, empty when nothing qualifies.
std::string tracked_time_text(const TrackedTime& t);

Result<CatchUpScan> catch_up_scan(db::Connection& c);
// Smallest capture time; none on an empty table or a failed read.
std::optional<std::int64_t> earliest_capture_time(db::Connection& c);
Result<std::set<std::string>> existing_hour_keys(db::Connection& c);

struct DayStatus {
    std::int64_t hour_rows = 0;
    std::optional<bool> day_dirty;  // none when the day has no row
};
Result<DayStatus> day_backfill_status(db::Connection& c, std::string_view day_key);
Result<std::vector<ChronicleEntry>> list_dirty_chronicles(db::Connection& c);
// The newest rows of a level, highest period key first.
Result<std::vector<ChronicleEntry>> recent_chronicles(db::Connection& c, ChronicleLevel level, std::int64_t limit);

}  // namespace tarnwick::chronicle

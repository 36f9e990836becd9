// The day focus summary: how the foreground time of a period (today,
// yesterday, the last 7 or 30 days) was spread over applications and web
// domains, with per-hour minutes for a single day. Minutes come from the
// time ledger; snapshots only give counts and the first and last moment of
// captured activity. Pure functions: the route loads the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/db/timetrack.h"

namespace tarnwick::focus {

struct FocusWindow {
    std::int64_t start_ts = 0;
    std::int64_t end_ts = 0;                // exclusive
    std::optional<std::int64_t> day_start;  // single-day periods only
    bool operator==(const FocusWindow&) const = default;
};

// "yesterday", "7d", "30d"; anything else is today (from local midnight to
// `now`). Compared byte for byte.
FocusWindow resolve_range(std::string_view label, std::int64_t now, const date::time_zone& zone);

struct FocusSnapshotRow {
    std::string app;
    std::optional<std::string> domain;
    std::int64_t captured_at = 0;
    std::int64_t last_seen_at = 0;
    double duration_s = 0;
};

struct FocusItem {
    std::string name;
    std::int64_t count = 0;
    std::int64_t minutes = 0;
};

struct FocusHours {
    std::string name;
    std::vector<std::int64_t> hours;  // 24 entries
};

struct DayFocus {
    std::string range;
    std::int64_t start_ts = 0;
    std::int64_t end_ts = 0;
    std::int64_t total_minutes = 0;
    std::int64_t snapshot_count = 0;
    std::int64_t distinct_apps = 0;
    std::int64_t distinct_domains = 0;
    std::vector<FocusItem> top_apps;
    std::vector<FocusItem> top_domains;
    std::vector<std::int64_t> active_hours;
    std::optional<std::int64_t> first_snapshot_ts;
    std::optional<std::int64_t> last_snapshot_ts;
    std::vector<FocusHours> app_hours;
    std::vector<FocusHours> domain_hours;
};

DayFocus build_day_focus(const std::vector<timetrack::LedgerRow>& ledger, const std::vector<FocusSnapshotRow>& snapshots,
                         const FocusWindow& window, std::string_view range, std::uint64_t limit,
                         const date::time_zone& zone);

nlohmann::json day_focus_json(const DayFocus& f);

// A span of Unix seconds; one whose end is not after its start is empty.
struct Interval {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// How many seconds a set of possibly overlapping spans covers, each second
// counted once; spans that only touch join into one run.
std::int64_t covered_seconds(std::vector<Interval> intervals);

}  // namespace tarnwick::focus

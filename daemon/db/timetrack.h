// Time tracking over the foreground ledger: the ledger itself (seconds per
// UTC hour, application, domain and title), the user's time rules that file
// ledger rows under projects, the fifteen built-in activity categories with
// the small label filters, and the period reports built from all of them.
//
// Nothing in the ledger is classified: rules and categories are applied when
// a report is read, so a rule added today re-files past time as well.
// Everything here blocks on the caller's connection; callers run it on the
// blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace date {
class time_zone;
}

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::timetrack {

// ---- ledger ---------------------------------------------------------------

struct LedgerRow {
    std::int64_t hour_ts = 0;
    std::string app;
    std::string domain;
    std::string title;
    double seconds = 0;
    bool operator==(const LedgerRow&) const = default;
};

// Trimmed, at most 160 characters.
std::string ledger_title(std::string_view title);
// Applications that are never time-tracked.
bool is_ignored_app(std::string_view app);
// Adds every row with positive seconds to its ledger row, in one transaction.
Result<void> flush_ledger(db::Connection& c, const std::vector<LedgerRow>& rows);
// Keeping the seconds in front on disk every few seconds: each row is added
// to its staged row (a small table of its own, one page for the few windows
// of a couple of minutes) instead of its ledger row with its indexes;
// `fold_staged_ledger` moves them into the ledger. Readers of the ledger
// below see staged seconds as ledger seconds. `now` (unix seconds) is kept
// as the time a staged row was started. Runs on the caller's transaction.
Result<void> stage_ledger(db::Connection& c, const std::vector<LedgerRow>& rows, std::int64_t now);
// Adds every staged row to its ledger row and empties the stage.
Result<void> fold_staged_ledger(db::Connection& c);
// The rows whose hour starts in [from_ts, to_ts), in no promised order,
// staged seconds included (one row per key).
Result<std::vector<LedgerRow>> load_ledger_range(db::Connection& c, std::int64_t from_ts, std::int64_t to_ts);
// The same rows one at a time, without copying their texts: the views are
// valid only during the call.
struct LedgerRowView {
    std::int64_t hour_ts = 0;
    std::string_view app;
    std::string_view domain;
    std::string_view title;
    double seconds = 0;
};
Result<void> for_each_ledger_row(db::Connection& c, std::int64_t from_ts, std::int64_t to_ts,
                                 const std::function<void(const LedgerRowView&)>& fn);

// ---- time rules -----------------------------------------------------------

struct TimeRule {
    std::int64_t rule_id = 0;
    std::string project;
    std::optional<std::string> app;
    std::optional<std::string> domain;
    std::optional<std::string> title_contains;
    std::string source;
    std::int64_t created_at = 0;
    bool operator==(const TimeRule&) const = default;
};

// Every rule, by project (ASCII case ignored), then rule id.
Result<std::vector<TimeRule>> list_time_rules(db::Connection& c);
// Validates, normalises (lower-case app and domain, trimmed texts) and stores
// one rule; returns it with its new id.
Result<TimeRule> insert_time_rule(db::Connection& c, std::string_view project, std::optional<std::string_view> app,
                                  std::optional<std::string_view> domain,
                                  std::optional<std::string_view> title_contains, std::string_view source,
                                  std::int64_t created_at);
// The best rule whose matchers all hold for the row: app scores 1, domain 2,
// title 4; ties go to a "user" rule, then to the larger id.
const TimeRule* match_time_rule(const std::vector<TimeRule>& rules, std::string_view app, std::string_view domain,
                                std::string_view title);

// ---- categories and label filters ------------------------------------------

struct ActivityCategory {
    std::string_view name;
    std::vector<std::string_view> domains;
    std::vector<std::string_view> apps;
    bool leisure = false;
};

// The fifteen built-in categories, in the order that decides ties.
const std::vector<ActivityCategory>& builtin_categories();
const ActivityCategory* builtin_category(std::string_view app, std::string_view domain);
bool is_leisure_domain(std::string_view domain);
// Letters and digits only, lower-cased ("Google Chrome" -> "googlechrome").
std::string compact_lower_alnum(std::string_view text);
bool is_tool_or_category_name(std::string_view label);
bool is_acceptable_project_label(std::string_view label, std::optional<std::string_view> app,
                                 std::optional<std::string_view> domain,
                                 std::optional<std::string_view> title_contains);
// `name` must already be lower case.
bool is_browser_name(std::string_view name);
bool is_blank_browser_tab(std::string_view app, std::string_view domain, std::string_view title);

// ---- periods and reports ----------------------------------------------------

// The machine's time zone; fails when it cannot be found.
Result<const date::time_zone*> local_zone();

// First instant of `date` ("%Y-%m-%d" already parsed into days since the
// epoch) in `zone`: the earlier of two, an error when midnight was skipped.
Result<std::int64_t> local_midnight(std::int64_t days_since_epoch, const date::time_zone& zone);
// "%Y-%m-%d" of the instant's local date, "unknown" outside the calendar.
std::string local_day_key(std::int64_t unix_s, const date::time_zone& zone);

struct ReportSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const ReportSpan&) const = default;
};

// A named period ("today", "last_week", ...) or a pair of "%Y-%m-%d" dates
// as a span between local midnights, relative to `now`.
Result<ReportSpan> resolve_report_range(std::optional<std::string_view> range, std::optional<std::string_view> from,
                                        std::optional<std::string_view> to, std::int64_t now,
                                        const date::time_zone& zone);

// Seconds per project (rule-claimed rows only; ignored apps and blank tabs
// never count).
Result<std::map<std::string, double>> project_seconds(db::Connection& c, const std::vector<TimeRule>& rules,
                                                      std::int64_t start, std::int64_t end);

struct UsageGroup {
    std::string label;
    double seconds = 0;
    std::set<std::int64_t> hours;
};
struct UsageRank {
    std::string label;
    double seconds = 0;
    std::int64_t minutes = 0;
    std::uint64_t hours = 0;
    std::int64_t last_hour = 0;
    bool operator==(const UsageRank&) const = default;
};
// Seconds / 60 rounded half away from zero, saturating; 0 for NaN.
std::int64_t rounded_minutes(double seconds);
std::vector<UsageRank> rank_usage(std::map<std::string, UsageGroup> groups, std::size_t limit);

struct TimeSegment {
    std::string app;
    std::string domain;
    std::string title;
    double seconds = 0;
};
struct TimeBucket {
    std::string project;
    std::string kind;  // "project", "category" or "unclassified"
    double seconds = 0;
    std::map<std::string, double> by_day;
    std::vector<TimeSegment> top_segments;
    double top_segments_seconds = 0;
    double omitted_segments_seconds = 0;
};
struct TimeReport {
    std::int64_t from_ts = 0;
    std::int64_t to_ts = 0;
    double total_seconds = 0;
    double project_seconds = 0;
    double category_seconds = 0;
    double unclassified_seconds = 0;
    std::vector<TimeBucket> projects;
    std::string accounting_basis;
    std::string historical_quality;
};

// Files every counted ledger row of [from_ts, to_ts) under its rule's
// project, else its built-in category, else "Unclassified", with per-day
// splits in `zone` and the largest segments per bucket.
Result<TimeReport> categorise_intervals(db::Connection& c, std::int64_t from_ts, std::int64_t to_ts,
                                        const date::time_zone& zone);
Result<TimeReport> categorise_intervals(db::Connection& c, std::int64_t from_ts, std::int64_t to_ts);

}  // namespace tarnwick::timetrack

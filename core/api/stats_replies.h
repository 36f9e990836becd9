// Reply records of the statistics routes as C++ types the daemon writes
// through one field list (core/api/typed_record.h); replies::stats_overview()
// and the others in read_replies.cpp and time_replies.cpp are their wire
// forms. The pages and the model read these replies as they come.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// GET /stats/overview: what the memory holds, and whether the identity
// document has been written.
struct StatsCountsReply {
    std::int64_t apps = 0;
    std::int64_t day_chronicles = 0;
    std::int64_t domains = 0;
    std::int64_t index_entries = 0;
    std::int64_t snapshots = 0;
    std::int64_t working_memory = 0;
    bool operator==(const StatsCountsReply&) const = default;
};
constexpr auto record_fields(const StatsCountsReply*) {
    using R = StatsCountsReply;
    return std::tuple{field("apps", &R::apps),          field("day_chronicles", &R::day_chronicles),
                      field("domains", &R::domains),    field("index_entries", &R::index_entries),
                      field("snapshots", &R::snapshots), field("working_memory", &R::working_memory)};
}
struct StatsOverviewReply {
    StatsCountsReply counts;
    bool identity_ready = false;
    bool operator==(const StatsOverviewReply&) const = default;
};
constexpr auto record_fields(const StatsOverviewReply*) {
    return std::tuple{field("counts", &StatsOverviewReply::counts),
                      field("identity_ready", &StatsOverviewReply::identity_ready)};
}

// One person, project or other page of GET /stats/entities (a list).
struct StatsEntityReply {
    std::int64_t count = 0;
    std::string entity;
    std::string last_seen;
    std::int64_t last_seen_ts = 0;
    std::string summary;
    std::string type;
    bool operator==(const StatsEntityReply&) const = default;
};
constexpr auto record_fields(const StatsEntityReply*) {
    using R = StatsEntityReply;
    return std::tuple{field("count", &R::count),       field("entity", &R::entity),
                      field("last_seen", &R::last_seen), field("last_seen_ts", &R::last_seen_ts),
                      field("summary", &R::summary),   field("type", &R::type)};
}

// GET /stats/usage: the use of each feature in all and by local day, and
// the hour of most use (none before any).
struct UsageDayReply {
    std::int64_t chats = 0;
    std::string d;
    std::int64_t edits = 0;
    std::int64_t mcp_calls = 0;
    std::int64_t n = 0;
    std::int64_t rewrites = 0;
    std::int64_t voice_notes = 0;
    bool operator==(const UsageDayReply&) const = default;
};
constexpr auto record_fields(const UsageDayReply*) {
    using R = UsageDayReply;
    return std::tuple{field("chats", &R::chats),         field("d", &R::d),       field("edits", &R::edits),
                      field("mcp_calls", &R::mcp_calls), field("n", &R::n),       field("rewrites", &R::rewrites),
                      field("voice_notes", &R::voice_notes)};
}
struct StatsUsageReply {
    std::vector<std::string> active_days;
    std::int64_t chats = 0;
    std::vector<UsageDayReply> day_counts;
    std::int64_t edits = 0;
    std::int64_t mcp_calls = 0;
    std::optional<std::int64_t> peak_hour;
    std::int64_t rewrites = 0;
    std::int64_t voice_notes = 0;
    bool operator==(const StatsUsageReply&) const = default;
};
constexpr auto record_fields(const StatsUsageReply*) {
    using R = StatsUsageReply;
    return std::tuple{field("active_days", &R::active_days), field("chats", &R::chats),
                      field("day_counts", &R::day_counts),   field("edits", &R::edits),
                      field("mcp_calls", &R::mcp_calls),     field("peak_hour", &R::peak_hour),
                      field("rewrites", &R::rewrites),       field("voice_notes", &R::voice_notes)};
}

// GET /stats/places: the time in front per program and per site, ranked;
// `count` is the hours it was seen in, `seconds` none when not finite.
struct PlaceEntryReply {
    std::int64_t count = 0;
    std::int64_t last_seen_ts = 0;
    std::int64_t minutes = 0;
    std::string name;
    std::optional<double> seconds;
    bool operator==(const PlaceEntryReply&) const = default;
};
constexpr auto record_fields(const PlaceEntryReply*) {
    using R = PlaceEntryReply;
    return std::tuple{field("count", &R::count), field("last_seen_ts", &R::last_seen_ts),
                      field("minutes", &R::minutes), field("name", &R::name), field("seconds", &R::seconds)};
}
struct PlaceStatsReply {
    std::string accounting_basis;
    std::vector<PlaceEntryReply> apps;
    std::vector<PlaceEntryReply> domains;
    std::int64_t since_ts = 0;
    std::int64_t total_minutes = 0;
    std::optional<double> total_seconds;
    std::int64_t until_ts = 0;
    bool operator==(const PlaceStatsReply&) const = default;
};
constexpr auto record_fields(const PlaceStatsReply*) {
    using R = PlaceStatsReply;
    return std::tuple{field("accounting_basis", &R::accounting_basis), field("apps", &R::apps),
                      field("domains", &R::domains),                   field("since_ts", &R::since_ts),
                      field("total_minutes", &R::total_minutes),       field("total_seconds", &R::total_seconds),
                      field("until_ts", &R::until_ts)};
}

// GET /stats/focus: a day's or a range's focus: the programs and sites
// most in front, and for one day the minutes of each hour.
struct FocusItemReply {
    std::int64_t count = 0;
    std::int64_t minutes = 0;
    std::string name;
    bool operator==(const FocusItemReply&) const = default;
};
constexpr auto record_fields(const FocusItemReply*) {
    using R = FocusItemReply;
    return std::tuple{field("count", &R::count), field("minutes", &R::minutes), field("name", &R::name)};
}
struct FocusHoursReply {
    std::vector<std::int64_t> hours;
    std::string name;
    bool operator==(const FocusHoursReply&) const = default;
};
constexpr auto record_fields(const FocusHoursReply*) {
    return std::tuple{field("hours", &FocusHoursReply::hours), field("name", &FocusHoursReply::name)};
}
struct DayFocusReply {
    std::vector<std::int64_t> active_hours;
    std::vector<FocusHoursReply> app_hours;
    std::int64_t distinct_apps = 0;
    std::int64_t distinct_domains = 0;
    std::vector<FocusHoursReply> domain_hours;
    std::int64_t end_ts = 0;
    std::optional<std::int64_t> first_snapshot_ts;
    std::optional<std::int64_t> last_snapshot_ts;
    std::string range;
    std::int64_t snapshot_count = 0;
    std::int64_t start_ts = 0;
    std::vector<FocusItemReply> top_apps;
    std::vector<FocusItemReply> top_domains;
    std::int64_t total_minutes = 0;
    bool operator==(const DayFocusReply&) const = default;
};
constexpr auto record_fields(const DayFocusReply*) {
    using R = DayFocusReply;
    return std::tuple{field("active_hours", &R::active_hours),
                      field("app_hours", &R::app_hours),
                      field("distinct_apps", &R::distinct_apps),
                      field("distinct_domains", &R::distinct_domains),
                      field("domain_hours", &R::domain_hours),
                      field("end_ts", &R::end_ts),
                      field("first_snapshot_ts", &R::first_snapshot_ts),
                      field("last_snapshot_ts", &R::last_snapshot_ts),
                      field("range", &R::range),
                      field("snapshot_count", &R::snapshot_count),
                      field("start_ts", &R::start_ts),
                      field("top_apps", &R::top_apps),
                      field("top_domains", &R::top_domains),
                      field("total_minutes", &R::total_minutes)};
}

}  // namespace tarnwick::api

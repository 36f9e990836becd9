// Reply records of the chronicle routes (one period's summary, the latest
// ones, the timeline of hours and applications, the follow-ups flagged in
// them) as C++ types the daemon
// writes through one field list (core/api/typed_record.h);
// replies::chronicle() and the others in read_replies.cpp are their wire
// forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// GET /chronicle (or null when the period has none), /chronicle/recent: a
// period's summary. Only an hour carries a sample of its snapshots.
struct ChronicleEntryRow {
    std::vector<std::string> child_ids;
    std::string chronicle_id;
    std::string generated_at;
    std::string level;
    std::optional<std::string> model_used;
    std::string period_key;
    std::uint64_t snapshot_count = 0;
    std::optional<std::vector<std::string>> snapshot_ids_sample;
    std::string summary_text;
    std::optional<std::int64_t> token_count;
    bool operator==(const ChronicleEntryRow&) const = default;
};
constexpr auto record_fields(const ChronicleEntryRow*) {
    using R = ChronicleEntryRow;
    return std::tuple{field("child_ids", &R::child_ids),
                      field("chronicle_id", &R::chronicle_id),
                      field("generated_at", &R::generated_at),
                      field("level", &R::level),
                      field("model_used", &R::model_used),
                      field("period_key", &R::period_key),
                      field("snapshot_count", &R::snapshot_count),
                      field_left_out_when_empty("snapshot_ids_sample", &R::snapshot_ids_sample),
                      field("summary_text", &R::summary_text),
                      field("token_count", &R::token_count)};
}

// GET /timeline: an application's seconds in an hour, and an hour's summary.
struct TimelineAppHour {
    std::string app;
    std::int64_t hour_ts = 0;
    std::optional<double> seconds;
    bool operator==(const TimelineAppHour&) const = default;
};
constexpr auto record_fields(const TimelineAppHour*) {
    using R = TimelineAppHour;
    return std::tuple{field("app", &R::app), field("hour_ts", &R::hour_ts), field("seconds", &R::seconds)};
}

struct TimelineHour {
    std::string period_key;
    std::string summary;
    bool operator==(const TimelineHour&) const = default;
};
constexpr auto record_fields(const TimelineHour*) {
    return std::tuple{field("period_key", &TimelineHour::period_key), field("summary", &TimelineHour::summary)};
}

struct TimelineReply {
    std::vector<TimelineAppHour> apps;
    std::vector<TimelineHour> hours;
    bool operator==(const TimelineReply&) const = default;
};
constexpr auto record_fields(const TimelineReply*) {
    return std::tuple{field("apps", &TimelineReply::apps), field("hours", &TimelineReply::hours)};
}

// GET /followups: a follow-up flag of a period's summary.
struct FollowUpRow {
    std::string created_at;
    std::string kind;
    std::string period;
    std::optional<std::string> snapshot_id;
    std::string status;
    std::string text;
    bool operator==(const FollowUpRow&) const = default;
};
constexpr auto record_fields(const FollowUpRow*) {
    using R = FollowUpRow;
    return std::tuple{field("created_at", &R::created_at), field("kind", &R::kind), field("period", &R::period),
                      field("snapshot_id", &R::snapshot_id), field("status", &R::status), field("text", &R::text)};
}

}  // namespace tarnwick::api

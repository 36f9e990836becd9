// The reply record of GET /time/report as C++ types the daemon writes
// through one field list (core/api/typed_record.h); replies::time_report()
// is its wire form. Durations are seconds, null when not finite.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// One of a bucket's largest stretches of time in one window.
struct TimeSegmentRow {
    std::string app;
    std::string domain;
    std::optional<double> seconds;
    std::string title;
    bool operator==(const TimeSegmentRow&) const = default;
};
constexpr auto record_fields(const TimeSegmentRow*) {
    using R = TimeSegmentRow;
    return std::tuple{field("app", &R::app), field("domain", &R::domain), field("seconds", &R::seconds),
                      field("title", &R::title)};
}

// A project, category or the unclassified time, with its seconds per local
// day ("YYYY-MM-DD").
struct TimeReportProjectRow {
    std::map<std::string, std::optional<double>> by_day;
    std::string kind;
    std::optional<double> omitted_segments_seconds;
    std::string project;
    std::optional<double> seconds;
    std::vector<TimeSegmentRow> top_segments;
    std::optional<double> top_segments_seconds;
    bool operator==(const TimeReportProjectRow&) const = default;
};
constexpr auto record_fields(const TimeReportProjectRow*) {
    using R = TimeReportProjectRow;
    return std::tuple{field("by_day", &R::by_day),
                      field("kind", &R::kind),
                      field("omitted_segments_seconds", &R::omitted_segments_seconds),
                      field("project", &R::project),
                      field("seconds", &R::seconds),
                      field("top_segments", &R::top_segments),
                      field("top_segments_seconds", &R::top_segments_seconds)};
}

// GET /time/report: the period's time by project, its span in local minutes.
struct TimeReportReply {
    std::string accounting_basis;
    std::optional<double> category_seconds;
    std::string from;
    std::int64_t from_ts = 0;
    std::string historical_quality;
    std::optional<double> project_seconds;
    std::vector<TimeReportProjectRow> projects;
    std::uint64_t rules_count = 0;
    std::string to;
    std::int64_t to_ts = 0;
    std::optional<double> total_seconds;
    std::optional<double> unclassified_seconds;
    bool operator==(const TimeReportReply&) const = default;
};
constexpr auto record_fields(const TimeReportReply*) {
    using R = TimeReportReply;
    return std::tuple{field("accounting_basis", &R::accounting_basis),
                      field("category_seconds", &R::category_seconds),
                      field("from", &R::from),
                      field("from_ts", &R::from_ts),
                      field("historical_quality", &R::historical_quality),
                      field("project_seconds", &R::project_seconds),
                      field("projects", &R::projects),
                      field("rules_count", &R::rules_count),
                      field("to", &R::to),
                      field("to_ts", &R::to_ts),
                      field("total_seconds", &R::total_seconds),
                      field("unclassified_seconds", &R::unclassified_seconds)};
}

}  // namespace tarnwick::api

// Reply records of the routes that read captured snapshots back (search
// hits, snapshots by id, an application's session, the working memory, the
// recent activity and the text events) as C++ types the daemon writes
// through one field list (core/api/typed_record.h); replies::search_hits()
// and the others in read_replies.cpp are their wire forms. Times are local
// time texts, as the model and the pages read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// GET /search: one hit, its excerpt around the first matching words.
struct SearchHitRow {
    std::string app;
    std::string captured_at;
    std::string content_excerpt;
    std::optional<std::string> domain;
    std::optional<double> score;
    std::string snapshot_id;
    std::optional<std::string> url;
    std::string window_title;
    std::optional<std::string> focused_name;
    std::optional<std::string> focused_path;
    std::optional<std::string> focused_role;
    bool operator==(const SearchHitRow&) const = default;
};
constexpr auto record_fields(const SearchHitRow*) {
    using R = SearchHitRow;
    return std::tuple{field("app", &R::app),
                      field("captured_at", &R::captured_at),
                      field("content_excerpt", &R::content_excerpt),
                      field("domain", &R::domain),
                      field("score", &R::score),
                      field("snapshot_id", &R::snapshot_id),
                      field("url", &R::url),
                      field("window_title", &R::window_title),
                      field("focused_name", &R::focused_name),
                      field("focused_path", &R::focused_path),
                      field("focused_role", &R::focused_role)};
}

// A stored snapshot (GET /snapshots, /session, /working-memory).
struct SnapshotRow {
    std::string app;
    std::string captured_at;
    std::string content;
    std::optional<std::string> domain;
    std::optional<double> duration_s;
    std::string last_seen_at;
    std::int64_t sighting_count = 0;
    std::string snapshot_id;
    std::optional<std::string> url;
    std::string window_title;
    std::optional<std::string> focused_name;
    std::optional<std::string> focused_path;
    std::optional<std::string> focused_role;
    bool operator==(const SnapshotRow&) const = default;
};
constexpr auto record_fields(const SnapshotRow*) {
    using R = SnapshotRow;
    return std::tuple{field("app", &R::app),
                      field("captured_at", &R::captured_at),
                      field("content", &R::content),
                      field("domain", &R::domain),
                      field("duration_s", &R::duration_s),
                      field("last_seen_at", &R::last_seen_at),
                      field("sighting_count", &R::sighting_count),
                      field("snapshot_id", &R::snapshot_id),
                      field("url", &R::url),
                      field("window_title", &R::window_title),
                      field("focused_name", &R::focused_name),
                      field("focused_path", &R::focused_path),
                      field("focused_role", &R::focused_role)};
}

// GET /recent-activity: a visit of the activity events (with its event ids,
// visit count and start), or, when the window holds none, a snapshot of
// the working memory with an excerpt for its content (with its capture
// time and sighting count). The keys only one of them has are left out of
// the other.
struct ActivityRow {
    std::string app;
    std::optional<std::string> captured_at;
    std::string content_excerpt;
    std::optional<std::string> domain;
    std::optional<double> duration_s;
    std::optional<std::int64_t> event_id;
    std::optional<std::vector<std::int64_t>> event_ids;
    std::string last_seen_at;
    std::optional<std::int64_t> sighting_count;
    std::string snapshot_id;
    std::optional<std::string> started_at;
    std::optional<std::string> url;
    std::optional<std::int64_t> visit_count;
    std::string window_title;
    std::optional<std::string> focused_name;
    std::optional<std::string> focused_path;
    std::optional<std::string> focused_role;
    bool operator==(const ActivityRow&) const = default;
};
constexpr auto record_fields(const ActivityRow*) {
    using R = ActivityRow;
    return std::tuple{field("app", &R::app),
                      field_left_out_when_empty("captured_at", &R::captured_at),
                      field("content_excerpt", &R::content_excerpt),
                      field("domain", &R::domain),
                      field("duration_s", &R::duration_s),
                      field_left_out_when_empty("event_id", &R::event_id),
                      field_left_out_when_empty("event_ids", &R::event_ids),
                      field("last_seen_at", &R::last_seen_at),
                      field_left_out_when_empty("sighting_count", &R::sighting_count),
                      field("snapshot_id", &R::snapshot_id),
                      field_left_out_when_empty("started_at", &R::started_at),
                      field("url", &R::url),
                      field_left_out_when_empty("visit_count", &R::visit_count),
                      field("window_title", &R::window_title),
                      field("focused_name", &R::focused_name),
                      field("focused_path", &R::focused_path),
                      field("focused_role", &R::focused_role)};
}

// GET /events/recent: a change of a field's text.
struct TextEventRow {
    std::int64_t added_chars = 0;
    std::string app;
    std::string delta_head;
    std::string kind;
    std::int64_t removed_chars = 0;
    std::optional<std::string> snapshot_id;
    std::int64_t ts = 0;
    std::string window_title;
    bool operator==(const TextEventRow&) const = default;
};
constexpr auto record_fields(const TextEventRow*) {
    using R = TextEventRow;
    return std::tuple{field("added_chars", &R::added_chars), field("app", &R::app), field("delta_head", &R::delta_head),
                      field("kind", &R::kind),
                      field("removed_chars", &R::removed_chars),
                      field("snapshot_id", &R::snapshot_id),
                      field("ts", &R::ts),
                      field("window_title", &R::window_title)};
}

}  // namespace tarnwick::api

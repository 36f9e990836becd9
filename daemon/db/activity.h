// The visit log `activity_events`: one row per stretch of time on a
// snapshot, with an excerpt of what was on screen or being typed, capped to
// the newest rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::db {

class Connection;

struct ActivityEventInput {
    std::string snapshot_id;
    std::string app;
    std::string window_title;
    std::string content;
    std::optional<std::string> url;
    std::optional<std::string> domain;
    std::int64_t started_at = 0;
    std::optional<std::string> alt_text;
    std::optional<std::string> focused_value;
    std::optional<std::string> focused_name;
    std::optional<std::string> focused_role;
    std::optional<std::string> focused_path;
};

// One row of the visit log as its readers see it: the chronicle's visits
// and the nudges' choice of what the user is on.
struct ActivityEvent {
    std::int64_t event_id = 0;
    std::string snapshot_id;
    std::string app;
    std::string window_title;
    std::optional<std::string> url;
    std::optional<std::string> domain;
    std::int64_t started_at = 0;
    std::int64_t last_seen_at = 0;
    double duration_s = 0;
    std::string content_excerpt;
    std::optional<std::string> focused_name;
    std::optional<std::string> focused_role;
    std::optional<std::string> focused_path;
};

// The `limit` most recently seen events still seen at or after `since`,
// oldest start first; the system's own program left out unless asked for.
Result<std::vector<ActivityEvent>> recent_activity_events(Connection& c, std::int64_t since, std::int64_t limit,
                                                          bool include_own);

// A snapshot of the visit log with when it was last seen.
struct SeenSnapshot {
    std::string snapshot_id;
    std::int64_t last_seen_at = 0;
};
// The `limit` snapshots seen most recently, newest first (a snapshot seen
// under two applications once under each); the system's own program left
// out unless asked for.
Result<std::vector<SeenSnapshot>> recently_seen_snapshots(Connection& c, std::int64_t limit, bool include_own);

// Up to three non-blank excerpts of one surface (a program, and a site or
// "") seen since `since`, newest first; the keys are compared with
// lower-cased columns.
Result<std::vector<std::string>> surface_excerpts(Connection& c, std::string_view app_key, std::string_view domain_key,
                                                  std::int64_t since);

// The time spent in one program (named as first seen, programs told apart
// regardless of case).
struct AppTotal {
    std::string app;
    double total_s = 0;
};
// The twelve programs with the most time in the visits seen since `since`,
// most first; unnamed programs and the system's own left out.
Result<std::vector<AppTotal>> top_apps_since(Connection& c, std::int64_t since);

// The last 3400 characters, after "…" and with leading white space removed,
// when the text is longer.
std::string tail_excerpt(std::string_view text);
// A typed value of 40 characters or more in a text-like field, else the
// alternative text, else the content; as a tail excerpt.
std::string focused_input_text(const ActivityEventInput& in);
// Inserts one row (last seen never before the start, duration never
// negative), then keeps only the newest `cap` rows (at least one).
Result<void> record_activity_event(Connection& c, const ActivityEventInput& in, std::int64_t last_seen_at,
                                   double duration_s, std::uint64_t cap);
// Extends the newest row of the snapshot to `in.started_at` (the time of
// the latest reading) by `duration_step` seconds, with the excerpt and
// focused fields of now; inserts a row when the snapshot has none.
Result<void> extend_activity_event(Connection& c, const ActivityEventInput& in, double duration_step,
                                   std::uint64_t cap);

// Keeps only the newest `keep` rows (at least one) of the visit log, and of
// the log of focus and typing events. Each counts its rows through its
// smallest index and then deletes the oldest beyond `keep`, so that what it
// reads is that index and the rows it removes: asking for every row not
// among the newest read the whole table after each insert, which kept all
// of it in the writer's map of the file and grew with the log.
Result<void> keep_newest_activity_events(Connection& c, std::uint64_t keep);
Result<void> keep_newest_events(Connection& c, std::uint64_t keep);

}  // namespace tarnwick::db

// The rows a stored frame leaves behind: the snapshot itself, the events
// log, the working-memory mark, the activity log and the topic index.
// Every function runs on the caller's (write) connection and returns the
// database error unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "base/result.h"
#include "daemon/db/activity.h"
#include "daemon/db/snapshot.h"


namespace tarnwick::capture {

// The capture stores the database layer's snapshot record as it is.
using SnapshotRow = db::Snapshot;

// Inserts the row (true), or counts one more sighting of the stored row with
// this id (false): last sighting, duration and focus are updated, content and
// body are kept.
Result<bool> upsert_snapshot(db::Connection& c, const SnapshotRow& row, const db::AttentionGate& gate);

// One row of the `events` log; every 64th id the log is cut to its newest
// 5000 rows.
Result<void> record_event(db::Connection& c, std::int64_t ts, std::string_view kind, std::string_view app,
                          std::string_view window_title, const std::optional<std::string>& snapshot_id,
                          std::int64_t added_chars, std::int64_t removed_chars, std::string_view delta_head);

// Marks the snapshot as recently relevant.
Result<void> working_memory_touch(db::Connection& c, std::string_view snapshot_id, std::int64_t t);

// The distinct, non-empty application names of the stored snapshots, in
// ascending byte order.
Result<std::vector<std::string>> installed_apps_from_snapshots(db::Connection& c);

// Topic of a new snapshot: from the title, a Markdown heading, the first
// sentence, or the application name.
std::string derive_topic(std::string_view title, std::string_view content, std::string_view app);

// Adds the snapshot to the topic's index row (per site), creating the row.
Result<void> record_topic(db::Connection& c, std::string_view topic, const std::optional<std::string>& site,
                          std::string_view snapshot_id, std::int64_t t);

}  // namespace tarnwick::capture

// What the features that do not capture read of the `snapshots` table: one
// snapshot's place and text by its id, and the counts the overviews show.
// The capture writes the table (snapshot.h); the search keeps its own
// ranked reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::db {

class Connection;

// Where a snapshot was seen: its program and its address (none when the
// capture had none).
struct SnapshotPlace {
    std::string app;
    std::optional<std::string> url;

    bool operator==(const SnapshotPlace&) const = default;
};
// Nothing when no snapshot has the id.
Result<std::optional<SnapshotPlace>> snapshot_place(Connection& c, std::string_view snapshot_id);
// The program a snapshot was seen in; "" when it cannot be read, for the
// callers that only name it in an event.
std::string snapshot_app_or_empty(Connection& c, std::string_view snapshot_id);

// The screen's text of one snapshot; nothing when no snapshot has the id.
Result<std::optional<std::string>> snapshot_content(Connection& c, std::string_view snapshot_id);
// The message body read with the snapshot, else its screen's text.
Result<std::optional<std::string>> snapshot_text(Connection& c, std::string_view snapshot_id);

// How many snapshots were captured before `before`.
Result<std::int64_t> count_snapshots_before(Connection& c, std::int64_t before);
// How many snapshots hold at least `min_chars` characters of screen text.
Result<std::int64_t> count_snapshots_with_content_of(Connection& c, std::int64_t min_chars);
// The earliest capture's time; nothing while the table is empty.
Result<std::optional<std::int64_t>> earliest_snapshot_at(Connection& c);

// The overview's counts: every snapshot, the named programs and the sites
// among them.
struct SnapshotCounts {
    std::int64_t snapshots = 0;
    std::int64_t apps = 0;
    std::int64_t domains = 0;
};
Result<SnapshotCounts> snapshot_counts(Connection& c);

}  // namespace tarnwick::db

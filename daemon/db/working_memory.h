// Working memory, the short list of snapshots the user looked at lately:
// a capture puts a snapshot at its front, the search's context and the
// chronicle's pages read its newest rows, and the drain empties it once an
// hour's chronicle covers it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

// Puts the snapshot at the front (its rows take `added_at`), never lowering
// the relevance it has; one row is added when it has none.
Result<void> touch_working_memory(Connection& c, std::string_view snapshot_id, std::int64_t added_at, double relevance);

// One row of working memory.
struct WorkingMemoryRow {
    std::int64_t wm_id = 0;
    std::string snapshot_id;
    std::int64_t added_at = 0;
    double relevance = 0.0;
};

// The newest `limit` working-memory rows, newest first.
Result<std::vector<WorkingMemoryRow>> list_working_memory(Connection& c, std::int64_t limit);
// The same, of the rows added at or after `since`.
Result<std::vector<WorkingMemoryRow>> list_working_memory_since(Connection& c, std::int64_t since, std::int64_t limit);

// Deletes the working-memory rows added strictly before `cutoff`.
Result<void> drain_working_memory(Connection& c, std::int64_t cutoff);

}  // namespace tarnwick::db

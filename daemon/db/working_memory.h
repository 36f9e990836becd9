// Working memory, the short list of snapshots the user looked at lately:
// a capture puts a snapshot at its front, and the drain empties it once an
// hour's chronicle covers it.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

// Puts the snapshot at the front (its rows take `added_at`), never lowering
// the relevance it has; one row is added when it has none.
Result<void> touch_working_memory(Connection& c, std::string_view snapshot_id, std::int64_t added_at, double relevance);

// Deletes the working-memory rows added strictly before `cutoff`.
Result<void> drain_working_memory(Connection& c, std::int64_t cutoff);

}  // namespace tarnwick::db

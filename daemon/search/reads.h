// The newest entries of working memory, read on a connection the caller has
// checked out (one stored snapshot by id is `db::row_to_snapshot`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/db/snapshot.h"

namespace tarnwick::search {

struct WorkingMemoryRow {
    std::int64_t wm_id = 0;
    std::string snapshot_id;
    std::int64_t added_at = 0;
    double relevance = 0.0;
};

// The newest `limit` working-memory rows, newest first.
Result<std::vector<WorkingMemoryRow>> list_working_memory(db::Connection& c, std::int64_t limit);

}  // namespace tarnwick::search

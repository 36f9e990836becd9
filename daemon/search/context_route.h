// GET /context: the user's situation in layers for an assistant: who the
// user is (the identity document and the memories the user corrected), what
// was on screen lately (the working memory), and, for a query, the matching
// captures and wiki pages.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "daemon/db/snapshot.h"
#include "daemon/db/working_memory.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::search {

// One line per snapshot, the most recently added to working memory first:
// "[local time] app · title".
std::string working_memory_text(const std::vector<db::WorkingMemoryRow>& items, std::vector<db::Snapshot> snapshots);

Result<void> register_context_route(server::RouteTable& table);

}  // namespace tarnwick::search

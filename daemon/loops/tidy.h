// Housekeeping of the open-loop list, without any model call: stale loops
// and stale promises leave the list as aged, and near-duplicates are folded
// into one canonical loop.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "daemon/loops/hooks.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::loops {

struct TidyCounts {
    std::int64_t aged = 0;
    std::int64_t folded = 0;
};

// Each statement commits on its own; the first error ends the run.
Result<TidyCounts> tidy_loops(db::Connection& c, const Hooks& h, std::int64_t now);

}  // namespace tarnwick::loops

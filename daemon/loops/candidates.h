// What the consolidation model is shown: the plain open loops, the typed
// flags of the last 14 days, the snapshots they point to (cut down around
// the flagged passages), a week of day summaries, the recently closed loops
// and the tracked promises; and the one prompt built from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "daemon/db/snapshot.h"
#include "daemon/loops/hooks.h"
#include "daemon/loops/store.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::loops {

inline constexpr std::int64_t kFlagWindow = 1209600;
inline constexpr std::int64_t kMaxFlagLines = 300;
inline constexpr std::int64_t kMaxFlaggedSnapshots = 24;
inline constexpr std::size_t kExcerptBudget = 4000;
inline constexpr std::size_t kDaySummaryChars = 1200;

struct ConsolidationCandidates {
    std::vector<LoopRecord> open_loops;
    std::vector<LoopRecord> closed_loops;
    std::string flags_text;
    std::string day_summaries;
    std::vector<db::Snapshot> snapshots;
    std::vector<PromiseView> promises;
    std::int64_t now = 0;
};

// One read connection for the whole gathering; the first error ends it.
Result<ConsolidationCandidates> gather_consolidation_candidates(db::Connection& c, const Hooks& h, std::int64_t now);

std::string build_consolidation_prompt(const ConsolidationCandidates& c);

}  // namespace tarnwick::loops

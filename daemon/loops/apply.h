// Turning the consolidation model's reply into loops, trusting it only as
// far as the supplied evidence bears it out: a new or refreshed loop needs a
// verbatim quote from a snapshot the model was shown, a confidence of 0.85,
// admission as real work and no recently closed twin; a completion needs a
// grounded quote captured no earlier than the loop was last seen. One
// transaction; nothing is written when the loops changed since they were read.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "daemon/loops/candidates.h"
#include "daemon/loops/hooks.h"
#include "daemon/loops/reply.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::loops {

inline constexpr std::size_t kMaxAppliedEntries = 6;
inline constexpr double kMinConfidence = 0.85;
inline constexpr std::size_t kMaxQuoteBytes = 2000;
inline constexpr std::size_t kMinQuoteBytes = 12;

struct ApplyCounts {
    std::int64_t inserted = 0;
    std::int64_t resolved = 0;
    std::int64_t aged = 0;
};

// A snapshot the product itself showed (a nudge page) never counts as evidence.
bool usable_snapshot(const db::Snapshot& s);

// The completion quote is verbatim in a supplied snapshot captured no earlier
// than the loop was last seen.
bool evidence_is_grounded(const ConsolidationCandidates& c, std::string_view key, const ResolutionEvidence& e);

// The ageing rule of loops without a promise; returns the rows aged.
Result<std::int64_t> age_stale_loops(db::Connection& c, std::int64_t now);

Result<ApplyCounts> apply_consolidation(db::Connection& c, const Hooks& h, std::int64_t now,
                                        const ConsolidationCandidates& candidates, const LlmReply& reply);

}  // namespace tarnwick::loops

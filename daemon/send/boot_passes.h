// The passes the send-commit task runs once at start over the send pairs
// already stored: the one-time repair of pairs recorded under older
// matching rules (re-derived or scrubbed, then every pair of the last 30
// days re-graded), the quarantine of suspect send texts from the style
// learner, and the one-time grading of pairs that never got a grade.
// Blocking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::send {

inline constexpr std::string_view kRepairKey = "send_pairs_repair_v5";
inline constexpr std::string_view kGradeBackfillKey = "send_grade_backfill_v1";

struct RepairCounts {
    std::size_t repaired = 0;
    std::size_t scrubbed = 0;
    std::size_t still_tainted = 0;
    std::size_t regraded = 0;
};

// Runs once per database (the meta key marks it done); the whole write is
// one transaction, so a failed run leaves everything as it was.
Result<RepairCounts> repair_tainted_send_pairs(db::Db& db, std::int64_t now);

// Stamps `mined_at` on unmined send pairs whose send text is suspect, so the
// style learner never learns from them; returns how many.
Result<std::size_t> quarantine_tainted_sends(db::Db& db, std::int64_t now);

struct GradeCounts {
    std::size_t graded = 0;
    std::size_t verbatim = 0;
    std::size_t edited = 0;
};
// Grades the newest 2000 ungraded pairs once per database; nothing when the
// meta key is already set.
Result<GradeCounts> backfill_send_grades(db::Db& db, std::int64_t now);

struct BootOutcome {
    Result<RepairCounts> repair = RepairCounts{};
    Result<std::size_t> quarantined = std::size_t{0};
};
// The three passes, each independent of the others' failures; the backfill
// logs its own outcome.
BootOutcome run_boot_send_passes(db::Db& db, std::int64_t now);

}  // namespace tarnwick::send

// The one-time sweep that retires stored learned rules contradicting a rule
// the user stated (rules learned before the statement, or before learned
// rules were checked against stated ones). Marked done in `meta` once it
// completes; a failure leaves it for the next start. Blocking: model calls
// and database work on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/style/mining.h"
#include "daemon/style/stated_conflict.h"

namespace tarnwick::style {

inline constexpr std::string_view kStatedSweepKey = "learned_vs_stated_sweep_v1";

struct SweepGate {
    bool marker_present = false;
    bool both_tiers_live = false;
};
Result<SweepGate> read_sweep_gate(db::Db& db);

// Retires the group's learned notes that a confirmed contradiction pairs
// with one of its `standing` first entries; returns their bullets.
Result<std::vector<std::string>> retire_contradicting_learned(db::Db& db,
                                                              const std::vector<StyleNote>& group, std::size_t standing,
                                                              const std::vector<Conflict>& pairs, std::int64_t now);

// The scan over every surface's learned rules; the number retired, or an
// error (also when a surface's check failed, after the others were done).
Result<std::size_t> sweep_learned_against_stated(db::Db& db, const VetoModel& model, const StatedEvents& events);

Result<void> write_sweep_marker(db::Db& db, std::string_view key, std::int64_t now);

}  // namespace tarnwick::style

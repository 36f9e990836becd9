// The once-per-database tidying of the stored stated rules: the older of
// two rules that contradict or duplicate each other, rules that only ever
// applied to one message, rules not about writing, and old "all surfaces"
// rules stored in bursts from rewrite edit instructions are retired. A
// `meta` row marks it done; until then every start of the stated-rules
// task tries it once. Blocking: model calls and database work run on the
// caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/style/notes.h"
#include "daemon/style/stated_instruction.h"

namespace tarnwick::style {

inline constexpr std::string_view kStatedHygieneKey = "stated_sweep_v1";

enum class SweepReason : std::uint8_t { contradiction = 0, duplicate = 1, not_style = 2, one_shot = 3, retro_burst = 4 };
std::string_view sweep_reason_name(SweepReason r);

// Retired rules per reason, in code order.
using SweepCounts = std::array<std::uint64_t, 5>;
// Note id -> why it is retired; the first reason given stays.
using SweepMarks = std::map<std::int64_t, SweepReason>;

struct SweepCandidates {
    std::vector<StyleNote> rules;
    std::vector<std::int64_t> burst_ids;
};

Result<bool> read_hygiene_marker(db::Connection& c);
Result<SweepCandidates> load_sweep_candidates(db::Connection& c, std::int64_t now);

struct CheckGroup {
    std::string surface;
    std::vector<std::size_t> positions;
};
// The global rules' group (two or more), then per surface in byte order
// its rules followed by every global rule (two or more in all).
std::vector<CheckGroup> sweep_check_groups(const std::vector<StyleNote>& rules);

// Marks the loser of each confirmed conflict of `group` (an index pair
// into the group's positions): the older rule, the smaller id at equal
// times; a surface rule against a global one only when strictly older.
void mark_conflicts(const std::vector<StyleNote>& rules, const CheckGroup& group,
                    const std::vector<Conflict>& conflicts, SweepMarks& marks);

// Retires the marked rules in one immediate transaction; after the commit
// one "style_rule_swept" event per rule really retired.
Result<SweepCounts> retire_swept_rules(db::Connection& c, const SweepMarks& marks, std::int64_t now,
                                       const StatedEvents& events);

// The sweep; an error leaves the marker unwritten.
Result<void> hygiene_sweep(StatedRuntime& rt, const ClassifierSettings& cs);
// Marker read, sweep, marker write; every failure logged, none returned.
void run_boot_hygiene_sweep(StatedRuntime& rt, const ClassifierSettings& cs);

}  // namespace tarnwick::style

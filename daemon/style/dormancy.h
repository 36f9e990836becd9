// Putting stated rules to sleep when the evidence turns against them: on
// probation after 5 rejections without a confirmation, on decay when a rule
// that was shown has not been renewed for 30 days. Rules from a typed aside
// or from the companion chat are never put to sleep; a restatement wakes a
// dormant rule.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::style {

inline constexpr std::int64_t kDecayWindowSeconds = 2592000;  // 30 days
inline constexpr std::int64_t kProbationRejections = 5;

struct DormantRule {
    std::int64_t note_id = 0;
    std::string surface;
    std::string bullet;
    std::string origin;
    std::string reason;  // "probation" or "decay"
    std::int64_t updated_at = 0;
    std::int64_t dormant_at = 0;
    std::int64_t impressions = 0;
    std::int64_t confirmations = 0;
    std::int64_t rejections = 0;
};

// Demotes the stale stated rules at `now` (Unix seconds) and returns them.
// No transaction: each update stands alone, and one that fails stops the
// pass with the rules before it already asleep.
Result<std::vector<DormantRule>> demote_stale_stated_rules(db::Connection& c, std::int64_t now);

// The properties of the "stated_rule_dormant" analytics event for one rule, in their order: reason, origin, scope
// ("all" only for a surface spelled exactly "all surfaces"), impressions,
// confirmations, rejections.
std::vector<std::pair<std::string, std::string>> dormant_rule_properties(const DormantRule& rule);


}  // namespace tarnwick::style

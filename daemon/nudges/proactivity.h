// The user's scheduled rules (one-off reminders and recurring prompts in
// `proactive_rules`) and the pass that queues one "scheduled_rule" nudge
// per due rule. Blocking; the task wraps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/api/rule_replies.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::proactivity {

struct ProactiveRule {
    std::string rule_id;
    std::string label;
    std::string prompt;
    std::string schedule_kind = "daily";
    std::string days_of_week;
    std::int64_t hour = 9;
    std::int64_t minute = 0;
    std::int64_t interval_minutes = 0;
    std::string timezone = "local";
    bool enabled = true;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> last_fired_at;
    std::optional<std::int64_t> fire_at;
};

// The rule as the list shows it, and as that record's object.
api::ProactiveRuleRow rule_row(const ProactiveRule& r);
nlohmann::json rule_json(const ProactiveRule& r);

Result<ProactiveRule> row_to_proactive_rule(const db::Statement& st);
Result<std::vector<ProactiveRule>> list_proactive_rules(db::Connection& c, bool include_disabled);
Result<void> set_proactive_rule_enabled(db::Connection& c, std::string_view rule_id, bool enabled, std::int64_t now);
// INSERT OR IGNORE of all fourteen columns.
Result<void> add_proactive_rule(db::Connection& c, const ProactiveRule& r);
// Overwrites the editable fields; false when no rule has the id.
Result<bool> update_proactive_rule(db::Connection& c, const ProactiveRule& r, std::int64_t now);
Result<void> delete_proactive_rule(db::Connection& c, std::string_view rule_id);

bool is_schedule_kind(std::string_view kind);

// Longest interval honoured (one year), so minutes * 60 never overflows.
inline constexpr std::int64_t kMaxIntervalMinutes = 525600;

bool rule_is_due(const ProactiveRule& r, std::int64_t now);
std::string rule_dedupe_key(const ProactiveRule& r, std::int64_t now);
Result<void> mark_rule_fired(db::Connection& c, std::string_view rule_id, std::int64_t at, bool once);
// Occurrences of a clock-based rule that fell on local days strictly between
// its last firing and `now` (the daemon was not running then); they are not
// made up, and the pass says so when the rule next fires.
std::int64_t missed_days(const ProactiveRule& r, std::int64_t now);

// One pass: queue a nudge for every enabled due rule and record the firing.
// Ends at the first error.
Result<void> fire_due_rules(db::Db& db, std::int64_t now);

}  // namespace tarnwick::proactivity

// Time-tracking rules from the hour pass: each processed hour the model is
// shown the activity no rule or category explains yet and the projects the
// user already has, and the rules it proposes are stored (source "llm")
// after strict checks. At most once every 22 hours the automatic rules are
// tidied: bad labels and stale rules go, spellings of one project are
// brought together, and the model may merge automatic projects into
// established ones or retire those that were never projects. Rules the user
// made are never changed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "daemon/chronicle/passes.h"
#include "daemon/chronicle/reply_records.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/timetrack.h"
#include "daemon/db/wiki.h"

namespace tarnwick::chronicle {

// ---- the hourly suggestion

struct TimeRuleInputs {
    std::vector<timetrack::LedgerRow> unmatched;
    std::vector<timetrack::TimeRule> rules;
    std::map<std::string, double> project_seconds;
};
struct TimeRuleContext {
    std::vector<db::WikiPage> project_pages;
    std::vector<std::string> annotated_projects;
};
Result<TimeRuleInputs> load_time_rule_inputs(db::Connection& c, std::int64_t from, std::int64_t to, std::int64_t now);
Result<TimeRuleContext> load_time_rule_context(db::Connection& c, const std::vector<std::string>& projects);
// Examines at most 12 proposals and stores at most 6; the number stored.
std::size_t store_suggested_time_rules(db::Connection& c, const std::vector<SuggestedTimeRule>& suggestions,
                                       const std::vector<timetrack::LedgerRow>& shown, std::int64_t now);

// "(none yet)", or one "- name" line per name.
std::string bulleted_or_none(const std::vector<std::string>& names);
std::string build_suggest_prompt(const std::vector<std::string>& projects, const std::vector<std::string>& wiki,
                                 std::string_view segments);
// "app | domain | title | minutes min" lines of the rows shown to the model.
std::string activity_lines(const std::vector<timetrack::LedgerRow>& rows);

boost::asio::awaitable<void> suggest_time_rules_for_hour(const Context& ctx, std::string hour_key, std::int64_t start,
                                                         std::int64_t end);

// ---- the hygiene

Result<bool> claim_time_rule_hygiene(db::Connection& c, std::int64_t now);
struct TidyOutcome {
    std::uint64_t renamed = 0;
    std::vector<timetrack::TimeRule> retired;
};
Result<TidyOutcome> tidy_time_rules(db::Connection& c, std::int64_t now);
struct TimeProjectInputs {
    std::string auto_listing;
    std::vector<std::string> known, known_annotated;
};
Result<TimeProjectInputs> load_time_project_inputs(db::Connection& c, std::int64_t now);
std::string build_curate_prompt(std::string_view auto_listing, const std::vector<std::string>& known_annotated);
void apply_time_project_verdict(db::Connection& c, const TimeProjectVerdict& v, const std::vector<std::string>& known);

boost::asio::awaitable<void> run_time_rule_hygiene(const Context& ctx);

}  // namespace tarnwick::chronicle

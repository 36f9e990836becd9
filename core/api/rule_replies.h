// Reply records of the routes of the user's own rules: the check-in rules
// (/rules), the time-tracking rules (/time/rules) and the feature tour's
// state and arming, as C++ types the daemon writes through one field list
// (core/api/typed_record.h); replies::rules() and the others in
// nudge_replies.cpp and time_replies.cpp are their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// A check-in rule as the list shows it.
struct ProactiveRuleRow {
    std::int64_t created_at = 0;
    std::string days_of_week;
    bool enabled = false;
    std::optional<std::int64_t> fire_at;
    std::int64_t hour = 0;
    std::int64_t interval_minutes = 0;
    std::string label;
    std::optional<std::int64_t> last_fired_at;
    std::int64_t minute = 0;
    std::string prompt;
    std::string rule_id;
    std::string schedule_kind;
    std::string timezone;
    std::int64_t updated_at = 0;
    bool operator==(const ProactiveRuleRow&) const = default;
};
constexpr auto record_fields(const ProactiveRuleRow*) {
    using R = ProactiveRuleRow;
    return std::tuple{field("created_at", &R::created_at),
                      field("days_of_week", &R::days_of_week),
                      field("enabled", &R::enabled),
                      field("fire_at", &R::fire_at),
                      field("hour", &R::hour),
                      field("interval_minutes", &R::interval_minutes),
                      field("label", &R::label),
                      field("last_fired_at", &R::last_fired_at),
                      field("minute", &R::minute),
                      field("prompt", &R::prompt),
                      field("rule_id", &R::rule_id),
                      field("schedule_kind", &R::schedule_kind),
                      field("timezone", &R::timezone),
                      field("updated_at", &R::updated_at)};
}

// GET /rules.
struct RulesReply {
    std::vector<ProactiveRuleRow> rules;
    bool operator==(const RulesReply&) const = default;
};
constexpr auto record_fields(const RulesReply*) { return std::tuple{field("rules", &RulesReply::rules)}; }

// POST /rules: the new rule's id.
struct RuleCreatedReply {
    bool ok = true;
    std::string rule_id;
    bool operator==(const RuleCreatedReply&) const = default;
};
constexpr auto record_fields(const RuleCreatedReply*) {
    return std::tuple{field("ok", &RuleCreatedReply::ok), field("rule_id", &RuleCreatedReply::rule_id)};
}

// GET /feature-tour: the step whose glow still shows, with when it ends.
struct TourCurrentStep {
    std::int64_t day = 0;
    std::string id;
    std::string page;
    std::string title;
    std::optional<std::string> tutorial;
    std::int64_t delivered_at = 0;
    std::int64_t glow_until = 0;
    bool operator==(const TourCurrentStep&) const = default;
};
constexpr auto record_fields(const TourCurrentStep*) {
    using R = TourCurrentStep;
    return std::tuple{field("day", &R::day),           field("id", &R::id),
                      field("page", &R::page),         field("title", &R::title),
                      field("tutorial", &R::tutorial), field("delivered_at", &R::delivered_at),
                      field("glow_until", &R::glow_until)};
}

// A step of the tour: "delivered", "next" or "upcoming".
struct TourStepRow {
    std::int64_t day = 0;
    std::string id;
    std::string page;
    std::string title;
    std::optional<std::string> tutorial;
    std::optional<std::int64_t> delivered_at;
    std::optional<std::int64_t> due_at;
    std::string status;
    bool operator==(const TourStepRow&) const = default;
};
constexpr auto record_fields(const TourStepRow*) {
    using R = TourStepRow;
    return std::tuple{field("day", &R::day),
                      field("id", &R::id),
                      field("page", &R::page),
                      field("title", &R::title),
                      field("tutorial", &R::tutorial),
                      field("delivered_at", &R::delivered_at),
                      field("due_at", &R::due_at),
                      field("status", &R::status)};
}

struct FeatureTourReply {
    std::optional<std::int64_t> armed_at;
    bool complete = false;
    std::optional<TourCurrentStep> current;
    std::int64_t glow_seconds = 0;
    std::vector<TourStepRow> steps;
    bool operator==(const FeatureTourReply&) const = default;
};
constexpr auto record_fields(const FeatureTourReply*) {
    using R = FeatureTourReply;
    return std::tuple{field("armed_at", &R::armed_at), field("complete", &R::complete), field("current", &R::current),
                      field("glow_seconds", &R::glow_seconds), field("steps", &R::steps)};
}

// POST /feature-tour/arm: when the tour was armed, and whether by this call.
struct FeatureTourArmedReply {
    std::int64_t armed_at = 0;
    bool newly_armed = false;
    bool ok = true;
    bool operator==(const FeatureTourArmedReply&) const = default;
};
constexpr auto record_fields(const FeatureTourArmedReply*) {
    using R = FeatureTourArmedReply;
    return std::tuple{field("armed_at", &R::armed_at), field("newly_armed", &R::newly_armed), field("ok", &R::ok)};
}

// A rule that files time spent under a project.
struct TimeRuleRow {
    std::optional<std::string> app;
    std::int64_t created_at = 0;
    std::optional<std::string> domain;
    std::string project;
    std::int64_t rule_id = 0;
    std::string source;
    std::optional<std::string> title_contains;
    bool operator==(const TimeRuleRow&) const = default;
};
constexpr auto record_fields(const TimeRuleRow*) {
    using R = TimeRuleRow;
    return std::tuple{field("app", &R::app),
                      field("created_at", &R::created_at),
                      field("domain", &R::domain),
                      field("project", &R::project),
                      field("rule_id", &R::rule_id),
                      field("source", &R::source),
                      field("title_contains", &R::title_contains)};
}

// GET /time/rules.
struct TimeRulesReply {
    std::vector<TimeRuleRow> rules;
    bool operator==(const TimeRulesReply&) const = default;
};
constexpr auto record_fields(const TimeRulesReply*) { return std::tuple{field("rules", &TimeRulesReply::rules)}; }

// POST /time/rules: the rule added and the seconds of the last 30 days it
// covers (none when not a finite number).
struct TimeRuleAddedReply {
    std::optional<double> matched_seconds_last_30_days;
    bool ok = true;
    TimeRuleRow rule;
    bool operator==(const TimeRuleAddedReply&) const = default;
};
constexpr auto record_fields(const TimeRuleAddedReply*) {
    using R = TimeRuleAddedReply;
    return std::tuple{field("matched_seconds_last_30_days", &R::matched_seconds_last_30_days), field("ok", &R::ok),
                      field("rule", &R::rule)};
}

}  // namespace tarnwick::api

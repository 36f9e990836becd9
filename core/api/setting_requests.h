// The bodies of the settings switches, the capture's pause, the assistant
// programs' announcements, the scheduled rules and the nudges, as C++ types the program writes and the daemon reads
// through one field list (core/api/typed_record.h); records::enabled_switch()
// and the others are their wire forms, the switches', the rules' and the
// nudges' made from these lists (record_spec_of).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// /preferences/nudges-enabled, /meeting-briefs, /clipboard-capture,
// /mcp/registration and /rewrite-feedback/configure: a switch turned on or
// off.
struct EnabledSwitch {
    bool enabled = false;
    bool operator==(const EnabledSwitch&) const = default;
};
constexpr auto record_fields(const EnabledSwitch*) { return std::tuple{field("enabled", &EnabledSwitch::enabled)}; }

// /preferences/onboarding-active: whether the onboarding is on screen.
struct OnboardingActive {
    bool active = false;
    bool operator==(const OnboardingActive&) const = default;
};
constexpr auto record_fields(const OnboardingActive*) { return std::tuple{field("active", &OnboardingActive::active)}; }

// /rules/toggle: a scheduled rule switched on or off.
struct RuleToggleRequest {
    std::string rule_id;
    bool enabled = false;
    bool operator==(const RuleToggleRequest&) const = default;
};
constexpr auto record_fields(const RuleToggleRequest*) {
    using R = RuleToggleRequest;
    return std::tuple{field("rule_id", &R::rule_id), field("enabled", &R::enabled)};
}

// /rules/delete.
struct RuleDeleteRequest {
    std::string rule_id;
    bool operator==(const RuleDeleteRequest&) const = default;
};
constexpr auto record_fields(const RuleDeleteRequest*) { return std::tuple{field("rule_id", &RuleDeleteRequest::rule_id)}; }

// /nudges/mark-seen: a nudge shown to the user, with the text it was shown
// in.
struct NudgeSeenRequest {
    std::string id;
    std::optional<std::string> rendered_text;
    bool operator==(const NudgeSeenRequest&) const = default;
};
constexpr auto record_fields(const NudgeSeenRequest*) {
    using R = NudgeSeenRequest;
    return std::tuple{field("id", &R::id), field("rendered_text", &R::rendered_text).absent_as_null()};
}

// /nudges/dismiss.
struct NudgeDismissRequest {
    std::string id;
    bool operator==(const NudgeDismissRequest&) const = default;
};
constexpr auto record_fields(const NudgeDismissRequest*) { return std::tuple{field("id", &NudgeDismissRequest::id)}; }

// /capture/pause: for `duration_s` seconds, or until the user resumes.
struct CapturePauseRequest {
    std::optional<std::uint64_t> duration_s;
    bool operator==(const CapturePauseRequest&) const = default;
};
constexpr auto record_fields(const CapturePauseRequest*) {
    // No duration: the pause lasts until the user resumes, and the key is
    // left out of the body.
    return std::tuple{field_left_out_when_empty("duration_s", &CapturePauseRequest::duration_s)};
}

// /mcp/client-hello: an assistant program that reached the bridge.
struct ClientHelloRequest {
    std::string name;
    std::optional<std::string> version;
    bool heartbeat = false;
    bool operator==(const ClientHelloRequest&) const = default;
};
constexpr auto record_fields(const ClientHelloRequest*) {
    using R = ClientHelloRequest;
    return std::tuple{field("name", &R::name), field("version", &R::version), field("heartbeat", &R::heartbeat)};
}

// /nudges/insert: a nudge stored as already shown.
struct NudgeInsertRequest {
    std::string kind;
    std::string title;
    std::string body;
    std::optional<std::string> deep_link;
    std::optional<std::string> dedupe_key;
    bool operator==(const NudgeInsertRequest&) const = default;
};
constexpr auto record_fields(const NudgeInsertRequest*) {
    using R = NudgeInsertRequest;
    return std::tuple{field("kind", &R::kind), field("title", &R::title), field("body", &R::body),
                      field("deep_link", &R::deep_link), field("dedupe_key", &R::dedupe_key)};
}

// /rules (`Id` optional: a new rule, its id chosen by the caller or made)
// and /rules/update (the id of the rule to change): a scheduled rule.
template <class Id>
struct ScheduledRuleRequest {
    Id rule_id{};
    std::string label;
    std::string prompt;
    std::string schedule_kind;
    std::string days_of_week;
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t interval_minutes = 0;
    std::optional<std::int64_t> fire_at;
    bool operator==(const ScheduledRuleRequest&) const = default;
};
template <class Id>
constexpr auto record_fields(const ScheduledRuleRequest<Id>*) {
    using R = ScheduledRuleRequest<Id>;
    return std::tuple{field("rule_id", &R::rule_id),
                      field("label", &R::label),
                      field("prompt", &R::prompt),
                      field("schedule_kind", &R::schedule_kind),
                      field("days_of_week", &R::days_of_week),
                      field("hour", &R::hour),
                      field("minute", &R::minute),
                      field("interval_minutes", &R::interval_minutes),
                      field("fire_at", &R::fire_at)};
}
using RuleCreateRequest = ScheduledRuleRequest<std::optional<std::string>>;
using RuleUpdateRequest = ScheduledRuleRequest<std::string>;

// /capture/blacklist and /capture/blacklist/forget: the rules of the
// ignore list, each an app or a site and its pattern.
struct BlacklistRule {
    std::string kind;
    std::string pattern;
    bool operator==(const BlacklistRule&) const = default;
};
constexpr auto record_fields(const BlacklistRule*) {
    return std::tuple{field("kind", &BlacklistRule::kind), field("pattern", &BlacklistRule::pattern)};
}
struct CaptureBlacklistRequest {
    std::vector<BlacklistRule> rules;
    bool operator==(const CaptureBlacklistRequest&) const = default;
};
constexpr auto record_fields(const CaptureBlacklistRequest*) {
    return std::tuple{field("rules", &CaptureBlacklistRequest::rules)};
}

// /preferences/builtin-checkins: the morning and evening check-ins.
struct CheckinBeat {
    bool enabled = false;
    std::string time;
    std::optional<std::string> prompt;
    bool operator==(const CheckinBeat&) const = default;
};
constexpr auto record_fields(const CheckinBeat*) {
    using R = CheckinBeat;
    return std::tuple{field("enabled", &R::enabled), field("time", &R::time), field("prompt", &R::prompt)};
}
struct BuiltinCheckinsRequest {
    CheckinBeat morning;
    CheckinBeat evening;
    bool operator==(const BuiltinCheckinsRequest&) const = default;
};
constexpr auto record_fields(const BuiltinCheckinsRequest*) {
    using R = BuiltinCheckinsRequest;
    return std::tuple{field("morning", &R::morning), field("evening", &R::evening)};
}

// /preferences/capture-window: when capture runs on weekdays and weekends.
struct CaptureWindowSpan {
    std::string mode;
    std::string start;
    std::string end;
    bool operator==(const CaptureWindowSpan&) const = default;
};
constexpr auto record_fields(const CaptureWindowSpan*) {
    using R = CaptureWindowSpan;
    return std::tuple{field("mode", &R::mode), field("start", &R::start), field("end", &R::end)};
}
struct CaptureWindowRequest {
    CaptureWindowSpan weekday;
    CaptureWindowSpan weekend;
    bool operator==(const CaptureWindowRequest&) const = default;
};
constexpr auto record_fields(const CaptureWindowRequest*) {
    using R = CaptureWindowRequest;
    return std::tuple{field("weekday", &R::weekday), field("weekend", &R::weekend)};
}

}  // namespace tarnwick::api

// The bodies of the settings switches, the scheduled rules' toggles and the
// nudges' claims, as C++ types the program writes and the daemon reads
// through one field list (core/api/typed_record.h); records::enabled_switch()
// and the others are their wire forms.
#pragma once

#include <optional>
#include <string>
#include <tuple>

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
    return std::tuple{field("id", &R::id), field("rendered_text", &R::rendered_text)};
}

// /nudges/dismiss.
struct NudgeDismissRequest {
    std::string id;
    bool operator==(const NudgeDismissRequest&) const = default;
};
constexpr auto record_fields(const NudgeDismissRequest*) { return std::tuple{field("id", &NudgeDismissRequest::id)}; }

}  // namespace tarnwick::api

// Reply records of the preference and capture-control routes as C++ types
// the daemon writes and the program reads through one field list
// (core/api/typed_record.h); replies::capture_pause() and the others in
// preference_replies.cpp are their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/setting_requests.h"
#include "core/api/typed_record.h"

namespace tarnwick::api {

// GET /preferences/nudges-enabled, /meeting-briefs and /clipboard-capture:
// whether the switch is on. A reply that does not say reads as on, as the
// program always took it.
struct EnabledReply {
    bool enabled = true;
    bool operator==(const EnabledReply&) const = default;
};
constexpr auto record_fields(const EnabledReply*) { return std::tuple{field("enabled", &EnabledReply::enabled)}; }

// Whether capture rests, as /capture/status, /capture/pause and
// /capture/resume answer: paused until a time (seconds since the epoch),
// paused until resumed (`indefinite`, no time), and whether the user's
// capture window is closed right now (`off_hours`).
struct CapturePauseState {
    bool indefinite = false;
    bool off_hours = false;
    bool paused = false;
    std::optional<std::int64_t> paused_until;
    bool operator==(const CapturePauseState&) const = default;
};
constexpr auto record_fields(const CapturePauseState*) {
    using R = CapturePauseState;
    return std::tuple{field("indefinite", &R::indefinite), field("off_hours", &R::off_hours),
                      field("paused", &R::paused), field("paused_until", &R::paused_until)};
}

// GET /capture/foreground-info: the window in front as the capture sees it
// now (its program, title, page address and text), all empty while capture
// rests, outside the capture window or for a window it leaves out.
struct ForegroundReply {
    std::string app;
    std::string content;
    std::string url;
    std::string window_title;
    bool operator==(const ForegroundReply&) const = default;
};
constexpr auto record_fields(const ForegroundReply*) {
    using R = ForegroundReply;
    return std::tuple{field("app", &R::app), field("content", &R::content), field("url", &R::url),
                      field("window_title", &R::window_title)};
}

// POST /preferences/onboarding-active: the switch as it now stands.
struct OnboardingActiveReply {
    bool active = false;
    bool operator==(const OnboardingActiveReply&) const = default;
};
constexpr auto record_fields(const OnboardingActiveReply*) {
    return std::tuple{field("active", &OnboardingActiveReply::active)};
}

// One check-in of GET /preferences/builtin-checkins: the user's prompt and
// the built-in one it replaces.
struct CheckinBeatReply {
    std::string default_prompt;
    bool enabled = false;
    std::string prompt;
    std::string time;
    bool operator==(const CheckinBeatReply&) const = default;
};
constexpr auto record_fields(const CheckinBeatReply*) {
    using R = CheckinBeatReply;
    return std::tuple{field("default_prompt", &R::default_prompt), field("enabled", &R::enabled),
                      field("prompt", &R::prompt), field("time", &R::time)};
}
struct BuiltinCheckinsReply {
    CheckinBeatReply evening;
    CheckinBeatReply morning;
    bool operator==(const BuiltinCheckinsReply&) const = default;
};
constexpr auto record_fields(const BuiltinCheckinsReply*) {
    return std::tuple{field("evening", &BuiltinCheckinsReply::evening), field("morning", &BuiltinCheckinsReply::morning)};
}

// GET /preferences/capture-window: when capture runs on weekdays and
// weekends (the same three keys as the request's spans, in the reply's
// order).
struct CaptureWindowSpanReply {
    std::string end;
    std::string mode;
    std::string start;
    bool operator==(const CaptureWindowSpanReply&) const = default;
};
constexpr auto record_fields(const CaptureWindowSpanReply*) {
    using R = CaptureWindowSpanReply;
    return std::tuple{field("end", &R::end), field("mode", &R::mode), field("start", &R::start)};
}
struct CaptureWindowReply {
    CaptureWindowSpanReply weekday;
    CaptureWindowSpanReply weekend;
    bool operator==(const CaptureWindowReply&) const = default;
};
constexpr auto record_fields(const CaptureWindowReply*) {
    return std::tuple{field("weekday", &CaptureWindowReply::weekday), field("weekend", &CaptureWindowReply::weekend)};
}

// POST /capture/blacklist: the user's rules as kept, and those left off
// because a built-in rule already covers them.
struct BlacklistSetReply {
    std::vector<BlacklistRule> already_built_in;
    std::vector<BlacklistRule> rules;
    bool operator==(const BlacklistSetReply&) const = default;
};
constexpr auto record_fields(const BlacklistSetReply*) {
    return std::tuple{field("already_built_in", &BlacklistSetReply::already_built_in),
                      field("rules", &BlacklistSetReply::rules)};
}

// GET /capture/blacklist: the rules in force, the built-in ones, the
// organisation's and the user's.
struct BlacklistReply {
    std::vector<BlacklistRule> builtin;
    std::vector<BlacklistRule> managed;
    std::vector<BlacklistRule> rules;
    bool operator==(const BlacklistReply&) const = default;
};
constexpr auto record_fields(const BlacklistReply*) {
    return std::tuple{field("builtin", &BlacklistReply::builtin), field("managed", &BlacklistReply::managed),
                      field("rules", &BlacklistReply::rules)};
}

// The user's rules of a GET /capture/blacklist reply as its readers take
// them: nothing when the reply holds no list of rules; else the elements
// that are rules (a kind and a pattern, both texts), and whether every
// element was one, so that a reader that must not act on part of the list
// can refuse it whole.
struct UserRulesRead {
    std::vector<BlacklistRule> rules;
    bool whole = true;
};
inline std::optional<UserRulesRead> read_user_rules(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto list = reply.find("rules");
    if (list == reply.end() || !list->is_array()) return std::nullopt;
    UserRulesRead out;
    for (const auto& r : *list) {
        auto kind = r.is_object() ? r.find("kind") : r.end();
        auto pattern = r.is_object() ? r.find("pattern") : r.end();
        if (!r.is_object() || kind == r.end() || pattern == r.end() || !kind->is_string() || !pattern->is_string()) {
            out.whole = false;
            continue;
        }
        out.rules.push_back({kind->get<std::string>(), pattern->get<std::string>()});
    }
    return out;
}

// POST /capture/blacklist/forget: how many stored rows of each kind were
// deleted.
struct BlacklistForgetReply {
    std::uint64_t events = 0;
    std::uint64_t hours = 0;
    std::uint64_t snapshots = 0;
    std::uint64_t time_ledger = 0;
    bool operator==(const BlacklistForgetReply&) const = default;
};
constexpr auto record_fields(const BlacklistForgetReply*) {
    using R = BlacklistForgetReply;
    return std::tuple{field("events", &R::events), field("hours", &R::hours), field("snapshots", &R::snapshots),
                      field("time_ledger", &R::time_ledger)};
}

// GET /capture/installed-apps: the programs the capture has seen, by name.
struct InstalledAppsReply {
    std::vector<std::string> apps;
    bool operator==(const InstalledAppsReply&) const = default;
};
constexpr auto record_fields(const InstalledAppsReply*) { return std::tuple{field("apps", &InstalledAppsReply::apps)}; }

}  // namespace tarnwick::api

// Reply records of the preference and capture-control routes as C++ types
// the daemon writes and the program reads through one field list
// (core/api/typed_record.h); replies::capture_pause() and the others in
// preference_replies.cpp are their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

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

}  // namespace tarnwick::api

// Where the focused element of another application sits and what it is: the
// reply of POST /inline/focus-frame, written by the daemon and read by the
// desktop program's helpers placed at the field (the field quib).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick::api {

// A rectangle in physical screen pixels, {"x","y","w","h"} on the wire.
struct ScreenRect {
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const ScreenRect&) const = default;
};

// A coordinate that is not a finite number is written as null.
nlohmann::json screen_rect_json(const ScreenRect& r);
// The rectangle under `key`: an object of four finite numbers, else none.
std::optional<ScreenRect> read_screen_rect(const nlohmann::json& object, const char* key);

struct FocusFrame {
    std::int32_t pid = 0;
    // Null on the wire when unknown; always written.
    std::optional<ScreenRect> elem_rect, caret_rect;
    // Written only when not empty.
    std::string app, role, descriptor, domain;
    // The element hides what is typed (a password entry); written only when true.
    bool password = false;
    // Written only when known.
    std::optional<std::int64_t> char_count;
    std::optional<bool> caret_at_end, editable, browser_chrome;
    std::optional<ScreenRect> anchor_rect;
    bool operator==(const FocusFrame&) const = default;
};

// The reply object; the empty frame is {"caret_rect":null,"elem_rect":null,"pid":0}.
nlohmann::json focus_frame_json(const FocusFrame& f);
// The reply as the desktop program reads it: every key may be missing, and
// a key of another type counts as missing. A pid outside the signed 64-bit
// range counts as missing; `char_count` is kept only for an integer.
FocusFrame read_focus_frame(const nlohmann::json& j);

}  // namespace tarnwick::api

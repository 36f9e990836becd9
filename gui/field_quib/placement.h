// Where the field quib goes: the focused element of another application as
// the daemon describes it, whether it is a field the quib may sit beside,
// and the quib window's frame on its monitor. Pure functions, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/api/focus_frame.h"
#include "gui/commands/window_control.h"

namespace tarnwick::gui::field_quib {

// A rectangle in physical screen pixels.
using PixelRect = api::ScreenRect;

// The daemon's answer about the focused element (POST /inline/focus-frame
// with identity). A window the capture leaves out answers the empty frame.
using FocusFrame = api::FocusFrame;

struct QuibPlacement {
    double field_x = 0, field_y = 0, field_w = 0, field_h = 0;
    double anchor_x = 0, anchor_y = 0;
    double scale = 1.0;
    std::int32_t pid = 0;
    bool operator==(const QuibPlacement&) const = default;
};


// The placement of the quib beside the element, or none when the element is
// no field for it (too small, not a text field, a password field, browser
// chrome, an address bar, a code editor).
std::optional<QuibPlacement> eligible_placement(const FocusFrame& f, double scale);

// The same field as before: same process, each side of its rectangle within
// 3 × scale pixels.
bool same_field(const std::optional<QuibPlacement>& before, const QuibPlacement& now);

inline constexpr int kQuibWidth = 36;   // logical pixels
inline constexpr int kQuibHeight = 30;  // the quib itself
inline constexpr int kQuibExtra = 28;   // room above it for the pen button

// The quib window's frame for a placement: physical top-left corner,
// physical height, and the centre of the quib itself.
struct QuibFrame {
    ScreenPoint at;
    int width = 0, height = 0;  // physical
    double center_x = 0, center_y = 0;
    bool operator==(const QuibFrame&) const = default;
};
// `e` is the scale factor to size with; `monitor` the one holding the
// anchor (none: unclamped); `grow` asks for the room above the quib.
QuibFrame quib_frame(const QuibPlacement& p, const std::optional<MonitorInfo>& monitor, double e, bool grow);

}  // namespace tarnwick::gui::field_quib

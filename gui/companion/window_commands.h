// The companion window's own pointer and animation commands: where the
// pointer is relative to the `companion` window, and the fade and frame
// changes its page asks of its window.
#pragma once

#include "gui/commands/command.h"
#include "gui/commands/window_control.h"

namespace tarnwick::gui::companion_panel {

inline constexpr const char* kCompanionWindow = "companion";

// The pointer relative to a window, in logical pixels: the pointer divided
// by the primary monitor's scale, the window's frame by its own monitor's
// scale. The offsets are given also when the pointer is outside (they may be
// negative or beyond the window); every edge counts as inside.
struct PointerInWindow {
    bool inside = false;
    double x = 0, y = 0;
    bool operator==(const PointerInWindow&) const = default;
};
PointerInWindow pointer_in_window(ScreenPoint pointer, const ScreenRect& frame, double pointer_scale,
                                  double window_scale);
// Whether the pointer is over the frame, in physical pixels, every edge included.
bool pointer_over(ScreenPoint pointer, const ScreenRect& frame);

// `companion_cursor`, `companion_hovered`, `companion_animate_alpha` and
// `companion_animate_frame`.
void register_window_commands(CommandTable& t);

}  // namespace tarnwick::gui::companion_panel

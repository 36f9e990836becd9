// Where a layer surface goes for a point of the desktop's layout: a layer
// surface is placed on one output, from that output's corner, so the point
// picks the output (the one that holds it, else the nearest) and becomes an
// offset within it. Without this every surface went on the compositor's
// first output, whatever screen the user's window was on.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "gui/commands/window_control.h"

namespace tarnwick::gui {

struct LayerPlace {
    std::size_t output = 0;  // index into the outputs given
    ScreenPoint offset;      // from the output's top left corner, never negative
};

// None without outputs.
std::optional<LayerPlace> layer_place(ScreenPoint at, std::span<const ScreenRect> outputs);

// The point of the layout an offset on an output stands for.
inline ScreenPoint layout_point(const ScreenRect& output, ScreenPoint offset) {
    return {output.x + offset.x, output.y + offset.y};
}

}  // namespace tarnwick::gui

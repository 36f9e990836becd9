#include "gui/commands/window_control.h"

#include <algorithm>

namespace tarnwick::gui {

ScreenRect centred_in(const ScreenRect& area, int width, int height) {
    return kept_inside({area.x + (area.width - width) / 2, area.y + (area.height - height) / 2, width, height}, area);
}

ScreenRect kept_inside(const ScreenRect& r, const ScreenRect& area) {
    ScreenRect out = r;
    // The far edge first, so that a rectangle larger than the area keeps its
    // top-left corner in it.
    out.x = std::max(area.x, std::min(out.x, area.x + area.width - out.width));
    out.y = std::max(area.y, std::min(out.y, area.y + area.height - out.height));
    return out;
}

}  // namespace tarnwick::gui

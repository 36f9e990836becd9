#include "gui/host/layer_place.h"

#include <algorithm>
#include <limits>

namespace tarnwick::gui {

namespace {

// How far the point lies outside the rectangle (0 inside), squared.
long long distance2(ScreenPoint p, const ScreenRect& r) {
    const long long dx = p.x < r.x ? r.x - p.x : (p.x >= r.x + r.width ? p.x - (r.x + r.width - 1) : 0);
    const long long dy = p.y < r.y ? r.y - p.y : (p.y >= r.y + r.height ? p.y - (r.y + r.height - 1) : 0);
    return dx * dx + dy * dy;
}

}  // namespace

std::optional<LayerPlace> layer_place(ScreenPoint at, std::span<const ScreenRect> outputs) {
    if (outputs.empty()) return std::nullopt;
    std::size_t best = 0;
    long long best_d = std::numeric_limits<long long>::max();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const long long d = distance2(at, outputs[i]);
        if (d < best_d) {
            best = i;
            best_d = d;
        }
    }
    const ScreenRect& o = outputs[best];
    return LayerPlace{best, {std::clamp(at.x - o.x, 0, std::max(0, o.width - 1)),
                             std::clamp(at.y - o.y, 0, std::max(0, o.height - 1))}};
}

}  // namespace tarnwick::gui

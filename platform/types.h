// Small value types shared by the platform interfaces.
#pragma once

#include <cstdint>

namespace tarnwick::platform {

// A top-level or child window. 0 means "no window". Handles are opaque
// numbers; callers that need the signed view of a handle cast it.
using WindowHandle = std::uint64_t;
inline constexpr WindowHandle no_window = 0;

// Operating-system process id; 0 is never a real process.
using ProcessId = std::uint32_t;

// Operating-system thread id; 0 is never a real thread.
using ThreadId = std::uint32_t;

// A screen rectangle in pixels: left and top edge, width and height.
struct Rect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;

    bool contains(double px, double py) const { return px >= x && py >= y && px < x + w && py < y + h; }
    bool has_area() const { return w > 0 && h > 0; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace tarnwick::platform

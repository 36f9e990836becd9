// By how much a program's accessibility extents are smaller than the
// display's pixels. A GTK 3 program drawn at a scale of two (GDK_SCALE=2)
// answers every extent in its own scaled units: its window, 1280 pixels
// wide on the display, is a frame 640 wide in its tree, and a caret at
// pixel 62 is said to stand at 31. The ratio of the window to its frame
// gives the whole factor, which such toolkits keep to whole numbers.
#pragma once

#include <cmath>

#include "platform/types.h"

namespace tarnwick::platform::linux_backend {

// The factor to multiply the program's extents by: 1 unless both sides of
// the frame are near a whole multiple (2 or more) of the window's.
inline int extents_scale(const Rect& window_px, const Rect& frame) {
    if (!(frame.w > 8 && frame.h > 8 && window_px.w > 8 && window_px.h > 8)) return 1;
    const double rw = window_px.w / frame.w, rh = window_px.h / frame.h;
    const double n = std::round(rw);
    if (n < 2 || n > 8) return 1;
    // A window manager's frame or a client-side shadow makes the two differ
    // by some pixels, never by a quarter of the factor.
    if (std::abs(rw - n) > 0.25 || std::abs(rh - n) > 0.25) return 1;
    return static_cast<int>(n);
}

inline Rect scaled(const Rect& r, int s) {
    if (s <= 1) return r;
    return Rect{r.x * s, r.y * s, r.w * s, r.h * s};
}

}  // namespace tarnwick::platform::linux_backend

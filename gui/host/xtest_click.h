// A click of the X server's own (XTest) for tests on a private desktop.
// Include after every other header: Xlib's macros (None, Status...) would
// break them.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tarnwick::gui {

inline void xtest_click_at(Display* d, int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
}

}  // namespace tarnwick::gui

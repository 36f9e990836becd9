// A click of the X server's own (XTest) for tests on a private desktop.
// Include after every other header: Xlib's macros (None, Status...) would
// break them.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <string_view>

namespace tarnwick::gui {

inline void xtest_click_at(Display* d, int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
}

// Types lower-case letters and blanks into the window with the keyboard focus.
inline void xtest_type(Display* d, std::string_view text) {
    for (char c : text) {
        const char name[2] = {c, 0};
        const KeyCode code = XKeysymToKeycode(d, c == ' ' ? XK_space : XStringToKeysym(name));
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
    }
    XFlush(d);
}

}  // namespace tarnwick::gui

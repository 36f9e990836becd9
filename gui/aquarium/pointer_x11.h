// Reading the pointer, its buttons and the active window on an X connection
// of the reader's own, so that a thread that watches them never waits for
// the GTK main loop, and waiting on that connection for the X server to say
// that any of them may have changed, so that a pointer at rest costs
// nothing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "gui/aquarium/aquarium.h"

namespace tarnwick::gui::aquarium {

// A reader for one thread: it opens its connection at the first call (from
// the $DISPLAY of the program) and closes it when the last copy goes.
struct XPointerSource {
    // The pointer now; nothing when no X display can be reached.
    std::function<std::optional<PointerSample>()> sample;
    // Sleeps until the pointer moves, a button goes down or up or the active
    // window changes (raw input events of XInput 2 and the root window's
    // properties), `interrupt` is called, or the time is up. True when it
    // waited for events; false when the server cannot report them, and the
    // caller has to look again on its own.
    std::function<bool(std::chrono::milliseconds)> wait;
    // Ends a wait now (any thread).
    std::function<void()> interrupt;
    // True when, since the last call, the server said that the monitors, the
    // screen's size, the work area or the desktop's resources (its DPI) may
    // have changed; always true when it cannot say.
    std::function<bool()> screen_news;
};
XPointerSource x_pointer_source();

}  // namespace tarnwick::gui::aquarium

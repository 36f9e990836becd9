// Watching the pointer from a thread of its own without polling: an X
// connection of the watcher's own (never GTK's, so no read waits for the
// main loop) on which the server reports raw pointer motion, button presses
// and releases of every device (XInput 2) and changes of the root window's
// properties (the active window among them). A watcher sleeps in `wait`
// until one of those arrives, so a pointer at rest costs nothing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "gui/commands/window_control.h"

namespace tarnwick::gui {

class PointerWatch {
public:
    // Opens its connection at the first call (from $DISPLAY).
    PointerWatch();
    ~PointerWatch();
    PointerWatch(const PointerWatch&) = delete;
    PointerWatch& operator=(const PointerWatch&) = delete;

    // The pointer on the screen in physical pixels; nothing when no X
    // display can be reached. Called from the watching thread only.
    std::optional<ScreenPoint> pointer();
    // Sleeps until the pointer moves, a button goes down or up, a property
    // of the root window changes, `interrupt` is called, or `timeout` has
    // passed (at most a minute). True when it could wait for events; false
    // at once when the server cannot report them, and the caller has to
    // look again on its own. Called from the watching thread only.
    bool wait(std::chrono::milliseconds timeout);
    // Ends the current or next wait now; any thread.
    void interrupt();

private:
    struct Connection;
    std::unique_ptr<Connection> c_;
};

}  // namespace tarnwick::gui

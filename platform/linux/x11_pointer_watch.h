// Watching the pointer from a thread of its own without polling: an X
// connection of the watcher's own (never the toolkit's, so no read waits for
// a main loop) on which the server reports raw pointer motion, button presses
// and releases of every device (XInput 2), changes of the root window's
// properties (the active window, the work area, the desktop's resources) and
// of its monitors (RandR). A watcher sleeps in `wait` until one of those
// arrives, so a pointer at rest costs nothing. This header keeps Xlib to the
// folder: its users need no X headers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace tarnwick::platform::linux_backend {

struct PointerState {
    int x = 0, y = 0;  // on the screen, in physical pixels
    bool left = false;
    bool other_button = false;  // the middle or the right one
};

class X11PointerWatch {
public:
    // Opens its connection at the first call (from $DISPLAY).
    X11PointerWatch();
    ~X11PointerWatch();
    X11PointerWatch(const X11PointerWatch&) = delete;
    X11PointerWatch& operator=(const X11PointerWatch&) = delete;

    // The pointer and its buttons now; nothing when no X display can be
    // reached. Called from the watching thread only, like the rest but
    // `interrupt`.
    std::optional<PointerState> pointer();
    // The window in front, of any program: the window manager's active
    // window, or without one the window with the focus; 0 when none.
    std::uint64_t active_window();
    // Sleeps until the pointer moves, a button goes down or up, a property
    // of the root window or the monitors change, `interrupt` is called, or
    // `timeout` has passed (at most an hour). True when it could wait for
    // events; false at once when the server cannot report them, and the
    // caller has to look again on its own.
    bool wait(std::chrono::milliseconds timeout);
    // What ended a wait.
    enum class Wake {
        unavailable,  // the server cannot report events: nothing was waited for
        news,         // the server sent something (motion, a button, a property, the monitors)
        interrupted,  // `interrupt` was called, before or during the wait
        time_up,      // `timeout` passed with nothing to report
    };
    // `wait`, saying what ended it. An interrupt asked before the wait ends
    // it at once, also when the server's news are waiting too.
    Wake sleep(std::chrono::milliseconds timeout);
    // Ends the current or next wait now; any thread.
    void interrupt();
    // True when, since the last call, the server said that the monitors, the
    // screen's size, the work area or the desktop's resources (its DPI) may
    // have changed; always true when it cannot say.
    bool screen_news();

private:
    struct Connection;
    std::unique_ptr<Connection> c_;
};

}  // namespace tarnwick::platform::linux_backend

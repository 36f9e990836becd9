// A Wayland display's events read on a thread of their own until told to
// stop or the display goes away: asleep in poll between them, each event
// handed to its listener on that thread.
#pragma once

#include <atomic>
#include <thread>

#include "base/result.h"

struct wl_display;

namespace tarnwick::platform::linux_backend {

class WaylandEventThread {
public:
    WaylandEventThread() = default;
    ~WaylandEventThread() { stop(); }
    WaylandEventThread(const WaylandEventThread&) = delete;
    WaylandEventThread& operator=(const WaylandEventThread&) = delete;

    // "unavailable" when no wake event can be made.
    Result<void> start(wl_display* display, const char* thread_name);
    // Wakes the thread and waits for its end; no event is handed on after.
    void stop();
    // The display went away (or could not be read).
    bool gone() const { return gone_.load(); }

private:
    void run();

    wl_display* display_ = nullptr;
    int wake_ = -1;
    std::atomic<bool> gone_{false};
    std::thread thread_;
};

}  // namespace tarnwick::platform::linux_backend

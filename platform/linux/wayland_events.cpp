#include "platform/linux/wayland_events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/thread_name.h"
#include "platform/errors.h"

namespace tarnwick::platform::linux_backend {

Result<void> WaylandEventThread::start(wl_display* display, const char* thread_name) {
    display_ = display;
    wake_ = eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) return fail("no wake event for the compositor's events", std::string(errc::unavailable));
    thread_ = std::thread([this, thread_name] {
        name_this_thread(thread_name);
        run();
    });
    return {};
}

void WaylandEventThread::stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
}

void WaylandEventThread::run() {
    const int fd = wl_display_get_fd(display_);
    while (!gone_) {
        while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
        wl_display_flush(display_);
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            wl_display_cancel_read(display_);
            if (errno == EINTR) continue;
            gone_ = true;
            break;
        }
        if (p[1].revents) {
            wl_display_cancel_read(display_);
            return;
        }
        if (p[0].revents & (POLLERR | POLLHUP)) {
            wl_display_cancel_read(display_);
            gone_ = true;
            break;
        }
        if (wl_display_read_events(display_) < 0) {
            gone_ = true;
            break;
        }
        wl_display_dispatch_pending(display_);
    }
}

}  // namespace tarnwick::platform::linux_backend

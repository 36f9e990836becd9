#include "gui/host/pointer_watch.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace tarnwick::gui {

struct PointerWatch::Connection {
    std::once_flag opened;
    Display* display = nullptr;
    bool events = false;  // raw input events and root properties are selected
    int wake = -1;        // an eventfd that ends a wait

    Connection() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Connection() {
        if (display != nullptr) XCloseDisplay(display);
        if (wake >= 0) ::close(wake);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() {
        std::call_once(opened, [this] {
            display = XOpenDisplay(nullptr);
            if (display != nullptr) events = select_events();
        });
        return display != nullptr;
    }

    // Raw motion and button events of every device reach the root window of
    // a client that asks for them, whichever window has the pointer; a new
    // active window shows as a property change of the root.
    bool select_events() {
        int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
        if (wake < 0 || !XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
            XIQueryVersion(display, &major, &minor) != Success || major * 10 + minor < 21)
            return false;
        unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask, XI_RawMotion);
        XISetMask(mask, XI_RawButtonPress);
        XISetMask(mask, XI_RawButtonRelease);
        XIEventMask em{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
        XISelectEvents(display, DefaultRootWindow(display), &em, 1);
        XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
        XSync(display, False);
        return true;
    }

    // Reads and forgets what the server sent; true when anything came.
    bool drain() {
        bool any = false;
        while (XPending(display) > 0) {
            XEvent e;
            XNextEvent(display, &e);
            any = true;
        }
        return any;
    }

    bool wait(std::chrono::milliseconds timeout) {
        if (!open() || !events) return false;
        if (drain()) return true;
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
        const int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 60'000));
        if (::poll(fds, 2, ms) > 0) {
            if (fds[1].revents & POLLIN) {
                eventfd_t v = 0;
                (void)::eventfd_read(wake, &v);
            }
            drain();
        }
        return true;
    }
};

PointerWatch::PointerWatch() : c_(std::make_unique<Connection>()) {}
PointerWatch::~PointerWatch() = default;

std::optional<ScreenPoint> PointerWatch::pointer() {
    if (!c_->open()) return std::nullopt;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(c_->display, DefaultRootWindow(c_->display), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return std::nullopt;
    return ScreenPoint{rx, ry};
}

bool PointerWatch::wait(std::chrono::milliseconds timeout) { return c_->wait(timeout); }

void PointerWatch::interrupt() {
    if (c_->wake >= 0) (void)::eventfd_write(c_->wake, 1);
}

}  // namespace tarnwick::gui

#include "platform/linux/x11_pointer_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace tarnwick::platform::linux_backend {

struct X11PointerWatch::Connection {
    std::once_flag opened;
    Display* display = nullptr;
    Atom active = 0;
    // Root properties that say where the desktop's work area is, and its
    // resources (the DPI the toolkit scales by).
    Atom workarea = 0, gtk_workareas = 0, resources = 0;
    int randr_event = -1;  // the first event number of RandR; -1 without it
    bool events = false;   // raw input events and root properties are selected
    int wake = -1;         // an eventfd that ends a wait
    // The screen may have changed since the watcher last asked; set from the
    // start, so that the first question is answered by a look.
    std::atomic<bool> screen_dirty{true};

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
            if (display == nullptr) return;
            active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
            workarea = XInternAtom(display, "_NET_WORKAREA", False);
            gtk_workareas = XInternAtom(display, "_GTK_WORKAREAS_D0", False);
            resources = XInternAtom(display, "RESOURCE_MANAGER", False);
            events = select_events();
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
        // The root's size changes with its monitors; RandR says when they
        // are added, removed or rearranged.
        XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask | StructureNotifyMask);
        int rr_error = 0;
        if (XRRQueryExtension(display, &randr_event, &rr_error))
            XRRSelectInput(display, DefaultRootWindow(display),
                           RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        else
            randr_event = -1;
        XSync(display, False);
        return true;
    }

    bool about_the_screen(const XEvent& e) const {
        if (e.type == PropertyNotify)
            return e.xproperty.atom == workarea || e.xproperty.atom == gtk_workareas || e.xproperty.atom == resources;
        if (e.type == ConfigureNotify) return true;
        return randr_event >= 0 && (e.type == randr_event + RRScreenChangeNotify || e.type == randr_event + RRNotify);
    }

    // Reads and forgets what the server sent; true when anything came.
    bool drain() {
        bool any = false;
        while (XPending(display) > 0) {
            XEvent e;
            XNextEvent(display, &e);
            if (about_the_screen(e)) screen_dirty = true;
            any = true;
        }
        return any;
    }

    // Takes an interrupt asked for; true when one was.
    bool take_interrupt() const {
        eventfd_t v = 0;
        return ::eventfd_read(wake, &v) == 0;
    }

    Wake sleep(std::chrono::milliseconds timeout) {
        if (!open() || !events) return Wake::unavailable;
        if (take_interrupt()) {
            drain();
            return Wake::interrupted;
        }
        if (drain()) return Wake::news;
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
        const int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 3'600'000));
        const int ready = ::poll(fds, 2, ms);
        if (ready == 0) return Wake::time_up;
        const bool interrupted = ready > 0 && (fds[1].revents & POLLIN) && take_interrupt();
        drain();
        // A signal that broke the poll is news too: the caller looks again.
        return interrupted ? Wake::interrupted : Wake::news;
    }
};

X11PointerWatch::X11PointerWatch() : c_(std::make_unique<Connection>()) {}
X11PointerWatch::~X11PointerWatch() = default;

std::optional<PointerState> X11PointerWatch::pointer() {
    if (!c_->open()) return std::nullopt;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(c_->display, DefaultRootWindow(c_->display), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return std::nullopt;
    return PointerState{rx, ry, (mask & Button1Mask) != 0, (mask & (Button2Mask | Button3Mask)) != 0};
}

std::uint64_t X11PointerWatch::active_window() {
    if (!c_->open()) return 0;
    Display* d = c_->display;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::uint64_t out = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), c_->active, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && count == 1 && format == 32)
        out = static_cast<std::uint64_t>(*reinterpret_cast<unsigned long*>(data));
    if (data != nullptr) XFree(data);
    if (out != 0) return out;
    // Without a window manager that keeps the property: the focus's window.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus > PointerRoot ? static_cast<std::uint64_t>(focus) : 0;
}

bool X11PointerWatch::wait(std::chrono::milliseconds timeout) { return sleep(timeout) != Wake::unavailable; }

X11PointerWatch::Wake X11PointerWatch::sleep(std::chrono::milliseconds timeout) { return c_->sleep(timeout); }

void X11PointerWatch::interrupt() {
    if (c_->wake >= 0) (void)::eventfd_write(c_->wake, 1);
}

bool X11PointerWatch::screen_news() {
    if (!c_->open() || !c_->events) return true;
    c_->drain();
    return c_->screen_dirty.exchange(false);
}

}  // namespace tarnwick::platform::linux_backend

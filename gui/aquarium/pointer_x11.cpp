#include "gui/aquarium/pointer_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace tarnwick::gui::aquarium {

namespace {

struct Connection {
    Display* display = nullptr;
    Atom active = 0;
    // Root properties that say where the desktop's work area is, and its
    // resources (the DPI the toolkit scales by).
    Atom workarea = 0, gtk_workareas = 0, resources = 0;
    int randr_event = -1;  // the first event number of RandR; -1 without it
    bool tried = false;
    bool events = false;  // raw input events and root properties are selected
    int wake = -1;        // an eventfd that ends a wait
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
        if (!tried) {
            tried = true;
            display = XOpenDisplay(nullptr);
            if (display != nullptr) {
                active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
                workarea = XInternAtom(display, "_NET_WORKAREA", False);
                gtk_workareas = XInternAtom(display, "_GTK_WORKAREAS_D0", False);
                resources = XInternAtom(display, "RESOURCE_MANAGER", False);
                events = select_events();
            }
        }
        return display != nullptr;
    }

    // Raw motion and button events of every device reach the root window of
    // a client that asks, whoever has the pointer; a change of the active
    // window shows as a property change of the root.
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

    // Reads and forgets whatever the server sent; true when anything came.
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

    NativeWindow active_window() {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        NativeWindow out = 0;
        if (XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False, XA_WINDOW, &type, &format,
                               &count, &after, &data) == Success &&
            data != nullptr && count == 1 && format == 32)
            out = static_cast<NativeWindow>(*reinterpret_cast<unsigned long*>(data));
        if (data != nullptr) XFree(data);
        if (out != 0) return out;
        // Without a window manager that keeps the property: the focus's window.
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        return focus > PointerRoot ? static_cast<NativeWindow>(focus) : 0;
    }
};

}  // namespace

XPointerSource x_pointer_source() {
    auto c = std::make_shared<Connection>();
    XPointerSource s;
    s.sample = [c]() -> std::optional<PointerSample> {
        if (!c->open()) return std::nullopt;
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(c->display, DefaultRootWindow(c->display), &root, &child, &rx, &ry, &wx, &wy, &mask))
            return std::nullopt;
        PointerSample p;
        p.x = rx;
        p.y = ry;
        p.left = (mask & Button1Mask) != 0;
        p.other_button = (mask & (Button2Mask | Button3Mask)) != 0;
        p.foreground = c->active_window();
        return p;
    };
    s.wait = [c](std::chrono::milliseconds timeout) { return c->wait(timeout); };
    s.interrupt = [c] {
        if (c->wake >= 0) (void)::eventfd_write(c->wake, 1);
    };
    s.screen_news = [c] {
        if (!c->open() || !c->events) return true;
        c->drain();
        return c->screen_dirty.exchange(false);
    };
    return s;
}

}  // namespace tarnwick::gui::aquarium

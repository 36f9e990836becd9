#include "gui/aquarium/pointer_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

namespace tarnwick::gui::aquarium {

namespace {

struct Connection {
    Display* display = nullptr;
    Atom active = 0;
    bool tried = false;
    ~Connection() {
        if (display != nullptr) XCloseDisplay(display);
    }
    bool open() {
        if (!tried) {
            tried = true;
            display = XOpenDisplay(nullptr);
            if (display != nullptr) active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        }
        return display != nullptr;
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

std::function<std::optional<PointerSample>()> x_pointer_reader() {
    auto c = std::make_shared<Connection>();
    return [c]() -> std::optional<PointerSample> {
        if (!c->open()) return std::nullopt;
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(c->display, DefaultRootWindow(c->display), &root, &child, &rx, &ry, &wx, &wy, &mask))
            return std::nullopt;
        PointerSample s;
        s.x = rx;
        s.y = ry;
        s.left = (mask & Button1Mask) != 0;
        s.other_button = (mask & (Button2Mask | Button3Mask)) != 0;
        s.foreground = c->active_window();
        return s;
    };
}

}  // namespace tarnwick::gui::aquarium

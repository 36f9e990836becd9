#include "platform/linux/x11_util.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/errors.h"

namespace tarnwick::platform::linux_backend {

namespace {

thread_local int trapped_error = 0;
thread_local int trap_depth = 0;

int record_error(Display*, XErrorEvent* e) {
    // Outside a trap an error belongs to a call whose result is already
    // checked (a window that vanished); it must never end the daemon.
    if (trap_depth > 0 && trapped_error == 0) trapped_error = e->error_code;
    return 0;
}

Mutex dead_mu;
std::vector<Display*> dead_displays GUARDED_BY(dead_mu);

void on_io_error_exit(Display* d, void*) {
    // The server went away (the session ended). Xlib returns from the call
    // that failed; every later call on this connection is refused.
    MutexLock g(dead_mu);
    dead_displays.push_back(d);
}

Mutex ours_mu;
std::vector<Display*> our_displays GUARDED_BY(ours_mu);
XIOErrorHandler earlier_io_handler = nullptr;

int on_io_error(Display* d) {
    // Xlib's own handler ends the process with exit() on the thread that met
    // the error, while the other threads run on into the static destructors.
    // A connection of ours returns to its exit handler instead, which marks
    // it dead; any other connection keeps the handler it had.
    {
        MutexLock g(ours_mu);
        for (auto* x : our_displays)
            if (x == d) return 0;
    }
    if (earlier_io_handler) return earlier_io_handler(d);
    return 0;
}

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(record_error);
        earlier_io_handler = XSetIOErrorHandler(on_io_error);
    });
}

}  // namespace

Display* open_protected_display(const std::string& name) {
    init_once();
    Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (d) {
        XSetIOErrorExitHandler(d, on_io_error_exit, nullptr);
        MutexLock g(ours_mu);
        our_displays.push_back(d);
    }
    return d;
}

bool display_dead(Display* d) {
    MutexLock g(dead_mu);
    for (auto* x : dead_displays)
        if (x == d) return true;
    return false;
}

Result<std::shared_ptr<XConnection>> XConnection::open(const std::string& name) {
    Display* d = open_protected_display(name);
    if (!d) {
        const char* env = name.empty() ? getenv("DISPLAY") : name.c_str();
        return fail("cannot open the X display " + std::string(env && *env ? env : "(DISPLAY is not set)"),
                    std::string(errc::unavailable));
    }
    std::shared_ptr<XConnection> c(new XConnection());
    c->dpy_ = d;
    c->root_ = DefaultRootWindow(d);
    return c;
}

XConnection::~XConnection() {
    if (dpy_ && !dead()) XCloseDisplay(dpy_);
}

bool XConnection::dead() const { return display_dead(dpy_); }

Atom XConnection::atom(const std::string& name) {
    if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
    Atom a = XInternAtom(dpy_, name.c_str(), 0);
    atoms_[name] = a;
    return a;
}

std::string XConnection::atom_name(Atom a) {
    for (auto& [n, v] : atoms_)
        if (v == a) return n;
    char* n = XGetAtomName(dpy_, a);
    if (!n) return {};
    std::string out(n);
    XFree(n);
    atoms_[out] = a;
    return out;
}

ErrorTrap::ErrorTrap(Display* d) : d_(d), saved_(trapped_error) {
    trapped_error = 0;
    ++trap_depth;
}

ErrorTrap::~ErrorTrap() {
    if (!synced_) XSync(d_, 0);
    --trap_depth;
    trapped_error = saved_;
}

int ErrorTrap::answered() {
    synced_ = true;
    return trapped_error;
}

int ErrorTrap::sync() {
    XSync(d_, 0);
    synced_ = true;
    return trapped_error;
}

std::optional<Property> get_property(Display* d, ::Window w, Atom prop, Atom type, long max_longs) {
    if (w == 0 || prop == 0) return std::nullopt;
    ErrorTrap trap(d);
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(d, w, prop, 0, max_longs, 0, type == 0 ? AnyPropertyType : type, &actual, &format,
                                &n, &after, &data);
    if (trap.answered() != 0 || rc != 0 || actual == 0) {
        if (data) XFree(data);
        return std::nullopt;
    }
    Property p;
    p.type = actual;
    p.format = format;
    if (data) {
        if (format == 8) p.bytes.assign(data, data + n);
        else if (format == 32) p.longs.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
        else if (format == 16)
            for (unsigned long i = 0; i < n; ++i) p.longs.push_back(reinterpret_cast<short*>(data)[i]);
        XFree(data);
    }
    return p;
}

std::optional<long> get_cardinal(Display* d, ::Window w, Atom prop) {
    auto p = get_property(d, w, prop, XA_CARDINAL, 1);
    if (!p || p->format != 32 || p->longs.empty()) return std::nullopt;
    return p->longs[0];
}

std::optional<::Window> get_window(Display* d, ::Window w, Atom prop) {
    auto p = get_property(d, w, prop, XA_WINDOW, 1);
    if (!p || p->format != 32 || p->longs.empty()) return std::nullopt;
    return static_cast<::Window>(static_cast<unsigned long>(p->longs[0]));
}

std::uint32_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

std::uint32_t current_tid() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

}  // namespace tarnwick::platform::linux_backend

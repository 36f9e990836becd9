// Small helpers over one Xlib connection, for the services of this folder
// only (this header includes Xlib; nothing outside the folder includes it).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xatom.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace tarnwick::platform::linux_backend {

inline constexpr unsigned long x_none = 0L;

// One connection to the X server with a lock: Xlib connections are shared by
// the threads of one service, each call under the lock. A connection whose
// server went away is marked dead instead of ending the process.
class XConnection {
public:
    // Opens the display (empty: $DISPLAY); "unavailable" when it cannot.
    static Result<std::shared_ptr<XConnection>> open(const std::string& name);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* dpy() const { return dpy_; }
    ::Window root() const { return root_; }
    Mutex& mutex() RETURN_CAPABILITY(mu_) { return mu_; }
    bool dead() const;
    // Interned atom, remembered (call under the lock).
    Atom atom(const std::string& name) REQUIRES(mu_);
    std::string atom_name(Atom a) REQUIRES(mu_);

private:
    XConnection() = default;
    Display* dpy_ = nullptr;
    ::Window root_ = 0;
    Mutex mu_;
    std::map<std::string, Atom> atoms_ GUARDED_BY(mu_);
};

// Opens a display that, like XConnection's, does not end the process when
// its server goes away; nullptr when it cannot be opened.
Display* open_protected_display(const std::string& name);
// Whether the server of a display opened through this folder went away.
bool display_dead(Display* d);

// Catches the X errors of the calls made while it lives on this thread,
// instead of the default handler that ends the process.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* d);
    ~ErrorTrap();
    // Waits for the server to answer everything sent so far; the first
    // error code seen (0 when none).
    int sync();
    // The same after a request that returns a reply, once it is read: the
    // server answers in order, so the errors of everything sent before it
    // have been seen as well, and no further round trip is needed.
    int answered();

private:
    Display* d_;
    int saved_;
    bool synced_ = false;
};

// A window property as raw items: format 8, 16 or 32 (32-bit items are
// longs in Xlib's client form), or nothing when the window lacks it.
struct Property {
    Atom type = 0;
    int format = 0;
    std::vector<unsigned char> bytes;  // format 8
    std::vector<long> longs;           // format 32
};
std::optional<Property> get_property(Display* d, ::Window w, Atom prop, Atom type = 0, long max_longs = 1 << 20);
std::optional<long> get_cardinal(Display* d, ::Window w, Atom prop);
std::optional<::Window> get_window(Display* d, ::Window w, Atom prop);

// Milliseconds of the monotonic clock, as the tick count of the platform.
std::uint32_t monotonic_ms();

// Thread id of the caller.
std::uint32_t current_tid();

}  // namespace tarnwick::platform::linux_backend

// The real desktop of a Linux session behind the platform interfaces:
// windows from X11 and its window-manager properties, processes from /proc,
// the accessibility tree from AT-SPI, keys through XTest, idle time from the
// screen-saver extension, clicks from XInput2 raw events, the clipboard
// through X selections, and credentials in the Secret Service.
//
// Only this header is meant for code outside the folder; it names no X11,
// AT-SPI or GLib type, so including it pulls none of their headers in.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"
#include "platform/recent_items.h"

namespace tarnwick::platform::linux_backend {

// Which session the services read.
enum class SessionKind {
    x11,      // a reachable X server: every service
    wayland,  // a Wayland session: the accessibility tree alone
};

struct Opened {
    Services services;
    SessionKind kind = SessionKind::x11;
    // One line for the log saying what this session gives and withholds.
    std::string description;
};

// What a Wayland session withholds from the backend, said once in the log
// and in the README.
inline constexpr const char* wayland_withholds =
    "Wayland withholds other programs' windows and their stacking, the key state and the click hook, and on most "
    "compositors key injection and the clipboard (the wlroots compositors give both, KWin the clipboard); the "
    "accessibility tree is read (the active window's title, program, focus and text), XWayland windows by their "
    "title and program, and the idle time where the compositor tells it (else capture runs as if the user were "
    "always active)";

// Opens the backend of this session from the environment: a Wayland session
// (WAYLAND_DISPLAY or XDG_SESSION_TYPE=wayland) gets the accessibility tree,
// and keys and the clipboard where its compositor offers them to a program
// without a window, else DISPLAY must name a reachable X server. Fails with code
// "unavailable" and a message saying why when neither is there.
struct SessionOptions {
    // Whether the user said yes to the desktop typing for the program.
    std::function<bool()> typing_allowed;
    // Told when the desktop ends that typing.
    std::function<void()> typing_ended;
};
Result<Opened> open_session(const SessionOptions& options = {});

// The X11 services on the display named (empty: $DISPLAY).
Result<Opened> open_x11(const std::string& display_name = {});

// Only the key state and the clipboard of the X session (for the desktop
// program, which reads no other program's windows or text). Fails with
// "unavailable" on a Wayland session or without a reachable X server.
Result<Services> open_keyboard_and_clipboard(const std::string& display_name = {});

// The session's credential store (the Secret Service), alone.
std::shared_ptr<CredentialStore> open_credentials();

// The desktop's list of recently used files ("recently-used.xbel" in the
// user's data folder), every entry in the file's order. Fails with code
// "not_found" when there is no such file.
Result<std::vector<RecentItem>> read_recent_items(const std::filesystem::path& xbel);

}  // namespace tarnwick::platform::linux_backend

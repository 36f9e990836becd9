#include "platform/linux/backend.h"

#include <cstdlib>

#include "base/unicode.h"
#include "platform/errors.h"
#include "platform/linux/atspi_automation.h"
#include "platform/linux/secret_credentials.h"
#include "platform/linux/gnome_windows.h"
#include "platform/linux/kwin_windows.h"
#include "platform/linux/portal_keyboard.h"
#include "platform/linux/sway_windows.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_input.h"
#include "platform/linux/wayland_desktop.h"
#include "platform/linux/wayland_idle.h"
#include "platform/linux/wayland_input.h"
#include "platform/linux/wlr_toplevels.h"

namespace tarnwick::platform::linux_backend {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Window facts the automation client asks of the desktop.
WindowLookup lookup_over(std::weak_ptr<Desktop> weak, bool by_point) {
    WindowLookup l;
    l.info = [weak](WindowHandle w) -> std::optional<WindowInfo> {
        auto d = weak.lock();
        if (!d) return std::nullopt;
        auto t = d->window_title(w, 4096);
        if (!t) return std::nullopt;
        return WindowInfo{d->window_process_id(w), *t};
    };
    l.foreground = [weak]() -> WindowHandle {
        auto d = weak.lock();
        if (!d) return no_window;
        auto f = d->foreground_window();
        return f ? *f : no_window;
    };
    l.rect = [weak](WindowHandle w) -> std::optional<Rect> {
        auto d = weak.lock();
        if (!d) return std::nullopt;
        auto r = d->window_rect(w);
        return r ? std::optional<Rect>(*r) : std::nullopt;
    };
    if (by_point)
        l.window_at = [weak](std::int32_t x, std::int32_t y) -> WindowHandle {
            auto d = weak.lock();
            if (!d) return no_window;
            for (auto w : d->top_level_windows()) {
                if (!d->is_window_visible(w)) continue;
                auto r = d->window_rect(w);
                if (r && r->contains(x, y)) return w;
            }
            return no_window;
        };
    return l;
}

}  // namespace

Result<Opened> open_x11(const std::string& display_name) {
    auto x = XConnection::open(display_name);
    if (!x) return std::unexpected(x.error());
    Opened o;
    o.kind = SessionKind::x11;
    std::vector<std::string> missing;

    // The accessibility tree is optional: without its bus, windows, keys,
    // clicks and the clipboard still work and the content is the title.
    std::shared_ptr<AtspiContext> atspi;
    if (auto a = open_atspi()) atspi = *a;
    else missing.push_back("accessibility tree (" + a.error().message() + ")");

    auto holder = std::make_shared<std::weak_ptr<Desktop>>();
    AccessibleChildCount children;
    if (atspi)
        children = [atspi, holder](WindowHandle w) -> Result<std::int32_t> {
            return frame_child_count(*atspi, lookup_over(*holder, false), w);
        };
    o.services.desktop = make_x11_desktop(*x, children);
    *holder = o.services.desktop;
    if (atspi) o.services.automation = make_atspi_automation(atspi, lookup_over(o.services.desktop, true));

    auto in = XConnection::open(display_name);
    if (in) {
        auto input = make_x11_input(*in, display_name);
        if (input) o.services.input = *input;
        else missing.push_back("input (" + input.error().message() + ")");
    }
    auto cb = make_x11_clipboard(display_name);
    if (cb) o.services.clipboard = *cb;
    else missing.push_back("clipboard (" + cb.error().message() + ")");
    o.services.credentials = make_secret_credentials();

    const std::string shown = display_name.empty() ? env("DISPLAY") : display_name;
    o.description = "the X11 session on display " + shown;
    if (!missing.empty()) {
        o.description += "; without ";
        for (std::size_t i = 0; i < missing.size(); ++i) o.description += (i ? ", " : "") + missing[i];
    }
    return o;
}

Result<Services> open_keyboard_and_clipboard(const std::string& display_name) {
    if (display_name.empty() && (!env("WAYLAND_DISPLAY").empty() || env("XDG_SESSION_TYPE") == "wayland"))
        return fail("a Wayland session gives no key state and no clipboard to other programs",
                    std::string(errc::unavailable));
    auto in = XConnection::open(display_name);
    if (!in) return std::unexpected(in.error());
    Services s;
    s.input = TW_TRY(make_x11_input(*in, display_name));
    s.clipboard = TW_TRY(make_x11_clipboard(display_name));
    return s;
}

std::shared_ptr<CredentialStore> open_credentials() { return make_secret_credentials(); }

Result<Opened> open_session(const SessionOptions& options) {
    const bool wayland = !env("WAYLAND_DISPLAY").empty() || env("XDG_SESSION_TYPE") == "wayland";
    if (wayland) {
        auto atspi = open_atspi();
        if (!atspi)
            return fail("a Wayland session without an accessibility bus: " + atspi.error().message(),
                        std::string(errc::unavailable));
        Opened o;
        o.kind = SessionKind::wayland;
        // The X programs of the session are windows of the X server the
        // compositor runs for them (XWayland), when it runs one: the window
        // in front while the compositor names it the active X window.
        std::shared_ptr<Desktop> xwayland;
        if (!env("DISPLAY").empty()) {
            if (auto x = XConnection::open(std::string()); x) {
                auto holder = std::make_shared<std::weak_ptr<Desktop>>();
                AccessibleChildCount children = [ctx = *atspi, holder](WindowHandle w) -> Result<std::int32_t> {
                    return frame_child_count(*ctx, lookup_over(*holder, false), w);
                };
                xwayland = make_x11_desktop(*x, children);
                *holder = xwayland;
            }
        }
        // sway names its focused window on its own socket, tree or not; the
        // other wlroots compositors through their foreign-toplevel window
        // list; KWin through a script of ours it runs; GNOME Shell through our
        // extension, where the user let it in (else the tree's active frame).
        std::shared_ptr<Desktop> compositor;
        const char* named_by = "";
        if (auto sway = open_sway_windows(env("SWAYSOCK"))) {
            compositor = *sway;
            named_by = "sway";
        } else if (auto wlr = open_wlr_toplevels()) {
            compositor = *wlr;
            named_by = "the compositor's window list";
        } else if (auto kwin = open_kwin_windows()) {
            compositor = *kwin;
            named_by = "KWin's script";
        } else if (auto gnome = open_gnome_windows()) {
            compositor = *gnome;
            named_by = "GNOME Shell's extension of Tarnwick";
        }
        o.services.desktop = make_wayland_desktop(make_atspi_desktop(*atspi), xwayland, compositor);
        o.services.automation = make_atspi_automation(*atspi, lookup_over(o.services.desktop, false));
        o.services.credentials = make_secret_credentials();
        o.description = xwayland ? "the accessibility tree of a Wayland session, and its XWayland windows"
                                 : "the accessibility tree of a Wayland session";
        if (compositor) o.description += std::string("; the focused window from ") + named_by;
        // The user's idle time, from the compositor or GNOME's idle monitor.
        if (auto idle = open_wayland_idle()) {
            o.services.idle = *idle;
            o.description += "; idle time from the compositor";
        } else {
            o.description += "; without idle time (" + idle.error().message() + ")";
        }
        // Keys and the clipboard where the compositor gives them to a
        // program without a window (the wlroots compositors; KWin the
        // clipboard alone). Without them the fields are written through
        // their own editing alone.
        if (auto kb = open_wayland_keyboard()) {
            o.services.input = *kb;
            o.description += "; keys through a virtual keyboard";
        } else {
            o.description += "; without keys (" + kb.error().message() + ")";
            // The desktop may type for the program through its portal, once
            // the user said yes (a browser's field takes no other way in).
            PortalKeyboardOptions po;
            po.allowed = options.typing_allowed;
            po.closed = options.typing_ended;
            po.tokens = o.services.credentials;
            if (auto typing = open_portal_keyboard(std::move(po))) {
                o.services.desktop_typing = *typing;
                o.description += "; typing through the desktop's remote-desktop portal after the user's yes";
            }
        }
        if (auto cb = open_wayland_clipboard()) {
            o.services.clipboard = *cb;
            o.description += "; the compositor's clipboard";
        } else {
            o.description += "; without a clipboard (" + cb.error().message() + ")";
        }
        return o;
    }
    if (env("DISPLAY").empty())
        return fail("no desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set", std::string(errc::unavailable));
    return open_x11();
}

}  // namespace tarnwick::platform::linux_backend

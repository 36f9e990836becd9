#include "gui/shell/desktop_keys.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace tarnwick::gui {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool names(std::string_view list, std::string_view want) {
    while (!list.empty()) {
        const auto colon = list.find(':');
        std::string_view item = list.substr(0, colon);
        std::string lower(item);
        for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower == want) return true;
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return false;
}

constexpr const char* kCannotSee =
    "On this Wayland desktop no program can see a tap of a key on its own or a shortcut it did not set up with the "
    "desktop, so Tarnwick's rewrite key and its own shortcuts do nothing here. Give Tarnwick a shortcut of "
    "your desktop instead: it runs \"tarnwick --rewrite\" (a rewrite of the field you are in), \"tarnwick --edit\" "
    "(the edit pad) or \"tarnwick --dictate\" (dictation on, and off at the next press).";

}  // namespace

DesktopKind desktop_kind(const std::string& current_desktop, bool sway_socket) {
    if (sway_socket || names(current_desktop, "sway")) return DesktopKind::sway;
    if (names(current_desktop, "gnome")) return DesktopKind::gnome;
    if (names(current_desktop, "kde")) return DesktopKind::kde;
    return DesktopKind::other;
}

std::optional<std::string> wayland_keys_notice(bool wayland, DesktopKind kind) {
    if (!wayland) return std::nullopt;
    std::string out = kCannotSee;
    switch (kind) {
        case DesktopKind::gnome:
            out += " In GNOME: Settings, Keyboard, View and Customize Shortcuts, Custom Shortcuts, then a shortcut "
                   "with the command tarnwick --rewrite (and more for --edit and --dictate).";
            // GNOME gives programs no overlay surfaces: the user hears where
            // the program's small windows go instead of finding them moved.
            out += " GNOME lets no program place a window or keep a new one from taking the keyboard: Tarnwick's "
                   "quib and chat open only when you ask for them (start Tarnwick again, run tarnwick "
                   "--show-companion, or click the quib for its chat), as small windows where GNOME puts them (drag "
                   "them where you like) that take the keyboard when they open, and the marks Tarnwick shows beside "
                   "a text field on other desktops are not shown here.";
            break;
        case DesktopKind::kde:
            out += " In KDE Plasma: System Settings, Shortcuts, Add New, Command or Script, with the command "
                   "tarnwick --rewrite (and more for --edit and --dictate).";
            break;
        case DesktopKind::sway:
            out += " In sway, add to your configuration and reload it: bindsym Mod4+Shift+g exec tarnwick --rewrite; "
                   "bindsym Mod4+Shift+e exec tarnwick --edit; bindsym --no-repeat Mod4+Shift+d exec tarnwick "
                   "--dictate=press; bindsym --release Mod4+Shift+d exec tarnwick --dictate=release (held to dictate).";
            break;
        case DesktopKind::other:
            out += " Your desktop's keyboard settings can run a command for a shortcut.";
            break;
    }
    return out;
}

std::optional<std::string> wayland_keys_notice_here() {
    const bool wayland = !env("WAYLAND_DISPLAY").empty() || env("XDG_SESSION_TYPE") == "wayland";
    return wayland_keys_notice(wayland, desktop_kind_here());
}

DesktopKind desktop_kind_here() { return desktop_kind(env("XDG_CURRENT_DESKTOP"), !env("SWAYSOCK").empty()); }

std::string own_program_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

}  // namespace tarnwick::gui

// The program's application id: the name of its desktop entry and the id it
// gives the desktop portals' host registry. Portals and GLib take only a
// reverse-DNS id of two dotted elements or more; the desktop matches a
// program to its entry (and so to its shortcuts and permissions) by it.
#pragma once

namespace tarnwick::platform {

inline constexpr const char* kAppId = "io.tarnwick.Tarnwick";
// kAppId + ".desktop"
inline constexpr const char* kDesktopEntryName = "io.tarnwick.Tarnwick.desktop";
// The name GTK gives the program's windows (X11's WM_CLASS, a Wayland
// window's app id). It is not the entry's name, so the entry names it: a dock
// or task bar matches the windows to the entry (icon, name, pinned launcher)
// through it.
inline constexpr const char* kWindowClass = "tarnwick";

}  // namespace tarnwick::platform

// Which key reaches the program on this desktop, said plainly. On X11 the
// rewrite key (a tap of a bare modifier) and the chord work as they are. A
// Wayland session gives an ordinary program no key state and no global
// chord: a desktop shortcut of the user's own runs the program's command
// entry instead (tarnwick --rewrite, --edit, --dictate), and the notice
// says how to make one on this desktop.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::gui {

enum class DesktopKind { gnome, kde, sway, other };

// The desktop from XDG_CURRENT_DESKTOP (a colon-separated list) and
// SWAYSOCK.
DesktopKind desktop_kind(const std::string& current_desktop, bool sway_socket);

// The notice for a Wayland session of `kind`; none for an X11 session.
std::optional<std::string> wayland_keys_notice(bool wayland, DesktopKind kind);

// The notice for this session, from the environment.
std::optional<std::string> wayland_keys_notice_here();

// This session's desktop, from the environment.
DesktopKind desktop_kind_here();

// The path of this program's own executable (for the commands a desktop
// shortcut runs); empty when it cannot be read.
std::string own_program_path();

}  // namespace tarnwick::gui

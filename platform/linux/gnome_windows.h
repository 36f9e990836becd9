// The window GNOME Shell has in front, as a small shell extension of ours
// tells it: GNOME gives a program no list of windows and no focused window
// on Wayland, but an extension sees every window the shell manages (Wayland
// and XWayland, with or without an accessibility tree). The extension is
// copied into the user's extensions folder and switched on in GNOME's
// settings only when the user says yes; GNOME Shell reads that folder when
// it starts, so a new copy is live from the user's next sign-in.
//
// Inside the shell, the extension serves an object on the shell's own
// session bus connection (org.gnome.Shell) that answers which window is in
// front, to the daemon's program alone (the bus names the caller's process;
// any other caller is refused), and sends no signal, which every program on
// the bus could hear. A private or guest browser window is never told: the
// extension answers as if no window were in front. The daemon asks at each
// look.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/desktop.h"

namespace tarnwick::platform::linux_backend {

// The extension's folder name (its uuid, as GNOME Shell requires).
inline constexpr const char* kGnomeExtensionUuid = "window-in-front@tarnwick";

// "unavailable" when the session bus has no GNOME Shell or the shell runs
// no extension of ours.
Result<std::shared_ptr<Desktop>> open_gnome_windows();

// The extension's files for a GNOME Shell of this major version: 43 and 44
// take the `imports` form, 45 and later the module form. Each pair is a
// file name and its text.
struct ExtensionFile {
    std::string name, text;
};
std::vector<ExtensionFile> gnome_extension_files(int shell_major);

// The major version of the GNOME Shell on the session bus; none without one.
std::optional<int> running_gnome_shell_major();

// Where the extension's folder goes: `data_home`/gnome-shell/extensions/<uuid>.
std::filesystem::path gnome_extension_dir(const std::filesystem::path& data_home);

// What the user's yes did.
struct GnomeExtensionState {
    bool installed = false;  // the folder holds our files
    bool enabled = false;    // GNOME's settings list it as switched on
    bool running = false;    // the shell on the session bus answers through it
    // GNOME has the user's extensions switched off as a whole.
    bool user_extensions_off = false;
};

// How the extension stands in `data_home` and this session.
GnomeExtensionState gnome_extension_state(const std::filesystem::path& data_home);

// The user's yes: writes the extension for `shell_major` into its folder
// under `data_home` (replacing an older copy of ours), adds it to GNOME's
// list of switched-on extensions keeping every other entry, and asks a
// running shell that already knows it to switch it on. "unavailable"
// without GNOME Shell's settings schema.
Result<GnomeExtensionState> install_gnome_extension(const std::filesystem::path& data_home, int shell_major);

}  // namespace tarnwick::platform::linux_backend

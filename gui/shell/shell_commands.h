// The commands whose work the host itself does: the dashboard window's open,
// close and pending page, the sound and visual-effect switches, the dock
// icon choice, a few constant answers the shared front-end expects, the
// bridge path and the logs folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/settings/config.h"
#include "core/settings/help_links.h"
#include "core/settings/tutorial_videos.h"
#include "gui/commands/command.h"
#include "gui/shell/portal_shortcuts.h"

namespace tarnwick::gui {

struct ShellCommandDeps {
    std::function<std::optional<std::string>()> take_pending_page;
    std::function<bool()> dock_hidden;
    std::function<void()> toggle_dock;
    // Opens a folder in the user's file manager.
    std::function<Result<void>(const std::filesystem::path&)> open_folder;
    // Settings access: the program's settings source; default for the
    // write: config::update.
    std::function<Result<config::Config>()> settings;
    std::function<Result<config::Config>(const std::function<void(config::Config&)>&)> update_config;
    // The running program's own path (for the bridge beside it).
    std::function<std::optional<std::filesystem::path>()> program_path;
    // Where mcp-registration.json lives (the daemon's data folder).
    std::function<std::filesystem::path()> data_dir;
    // The tutorial videos and the help pages' addresses as the settings
    // name them now (unset: none).
    std::function<tutorial_videos::TutorialSources()> tutorial_sources;
    std::function<help_links::HelpLinks()> help_links;
    // A switch was stored ("caret_sounds_enabled", ...), for the sound thread.
    std::function<void(const std::string& name, bool enabled)> switch_changed;
    // Milliseconds since the user's last keyboard or mouse input; none when
    // the desktop cannot tell.
    std::function<std::optional<std::uint32_t>()> idle_ms;
    // The dashboard's open request, through its gate (see
    // settings_open_gate); default: the host opens it at once.
    std::function<void(const std::optional<std::string>& page)> request_open_settings;
    // After the dashboard was closed and hidden (onboarding brings itself
    // back to the front).
    std::function<void()> dashboard_hidden;
    // Whether the dashboard window exists; unset: it does.
    std::function<bool()> settings_window_exists;
    // The microphones the desktop offers; default: the sound system's list.
    std::function<Result<std::vector<std::string>>()> input_devices;
    // The desktop's global-shortcuts portal, on a Wayland session (else
    // none).
    std::shared_ptr<PortalShortcuts> portal;
    // Whether the desktop's portal can type for a program (a remote-desktop
    // keyboard); unset: it cannot.
    std::function<bool()> desktop_typing_available;
    // GNOME Shell's extension of the program's, which names the window in
    // front: how it stands (added, running now, the user's extensions
    // switched off as a whole), and the user's yes, which adds it. Unset:
    // no such extension here.
    struct GnomeExtension {
        bool added = false, running = false, extensions_off = false;
    };
    std::function<GnomeExtension()> gnome_extension;
    std::function<Result<GnomeExtension>()> add_gnome_extension;
};

// Where the user's yes to the portal's shortcuts is kept, so that a later
// start binds them again (the desktop keeps the keys it gave).
std::filesystem::path portal_yes_file(const std::filesystem::path& data_dir);

// What a request to open the dashboard leads to. It opens when the user is
// signed in, and during onboarding even when signed out. Signed out after
// onboarding, it opens nothing: without a readable session the windows go
// to their signed-out state (which leads to sign-in), with one the
// companion comes forward.
enum class SettingsGate { Open, SignedOutState, ShowCompanion };
SettingsGate settings_open_gate(bool signed_in, bool onboarding_complete, bool session_readable);

void register_shell_commands(CommandTable& table, ShellCommandDeps deps);

}  // namespace tarnwick::gui

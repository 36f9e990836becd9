// The desktop shortcuts that run the program's command entry, made for the
// user on a desktop whose shortcuts a program may write (GNOME: custom
// shortcuts in its settings), and only when the user asked for them.
//
// GNOME keeps its custom shortcuts as a list of settings paths
// (org.gnome.settings-daemon.plugins.media-keys custom-keybindings), each a
// name, a command and a binding; the program adds its three there (or puts
// them right where an earlier set-up left them), beside the user's own.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tarnwick::gui {

struct DesktopShortcut {
    std::string name;     // as the desktop's settings list it
    std::string option;   // of the program: --rewrite, --edit, --dictate
    std::string binding;  // GNOME's accelerator form
    std::string keys;     // as the user reads it
};

// Super+Shift+G rewrites, Super+Shift+E opens the edit pad, Super+Shift+D
// switches dictation on and off (GNOME runs a shortcut's command on press
// only).
const std::vector<DesktopShortcut>& gnome_shortcuts();

// Whether this session's settings hold GNOME's custom shortcuts (its
// settings schemas are installed).
bool gnome_shortcuts_possible();
// Whether the program's shortcuts stand in GNOME's list, each running
// `program` with its option.
bool gnome_shortcuts_made(const std::string& program);
// Writes the program's shortcuts (running `program`) into GNOME's list,
// keeping every other entry; "unavailable" without GNOME's schemas.
Result<void> make_gnome_shortcuts(const std::string& program);

}  // namespace tarnwick::gui

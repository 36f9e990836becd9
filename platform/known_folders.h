// The user's known folders on this operating system.
//
// profile:        $HOME
// roaming data:   $XDG_DATA_HOME, else $HOME/.local/share
// local data:     $XDG_STATE_HOME, else $HOME/.local/state
// config:         $XDG_CONFIG_HOME, else $HOME/.config (where other programs
//                 keep their settings: ~/.config/Code/User, ~/.config/Claude)
// Tests point them at temporary folders through those variables.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace tarnwick::platform {

// Fails with code "not_found" when no home folder can be determined.
Result<std::filesystem::path> profile_dir();
Result<std::filesystem::path> roaming_appdata_dir();
Result<std::filesystem::path> local_appdata_dir();
Result<std::filesystem::path> config_dir();

}  // namespace tarnwick::platform

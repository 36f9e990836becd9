// Where the program and its daemon are, and the user's file manager.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"

namespace tarnwick::gui {

// The running program's own file.
std::optional<std::filesystem::path> program_path();
// The daemon the host starts: the one installed beside this program, else
// the build tree's. Never a program a page names.
std::filesystem::path daemon_program();
// Opens a folder in the user's file manager.
Result<void> open_folder(const std::filesystem::path& folder);

}  // namespace tarnwick::gui

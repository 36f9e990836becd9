// Registration of this program as the desktop's handler of its link scheme
// ("x-scheme-handler/tarnwick"): a desktop entry in the user's applications
// folder, made the default handler of the scheme.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace tarnwick::gui {

// ${XDG_DATA_HOME:-$HOME/.local/share}/applications
std::filesystem::path user_applications_folder();

// Writes `<applications>/tarnwick.desktop` for `program` (only when its text
// changed): the program's launcher in the application menu, with `icon`
// when given, and the scheme's default handler.
Result<void> register_link_handler(const std::filesystem::path& program, const std::filesystem::path& icon = {},
                                   const std::filesystem::path& applications = user_applications_folder());

}  // namespace tarnwick::gui

// Registration of this program as the desktop's handler of its link scheme
// ("x-scheme-handler/tarnwick"): a desktop entry in the user's applications
// folder, made the default handler of the scheme.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace tarnwick::gui {

// ${XDG_DATA_HOME:-$HOME/.local/share}/applications
std::filesystem::path user_applications_folder();

// ${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list
std::filesystem::path user_mimeapps_list();

// Writes `<applications>/io.tarnwick.Tarnwick.desktop` for `program` (only
// when its text changed): the program's launcher in the application menu,
// with `icon` when given, and the scheme's default handler. The entry this
// program wrote under its old name is moved to the new one first, and a
// default of the scheme in `mimeapps` that named the old entry names the
// new one.
Result<void> register_link_handler(const std::filesystem::path& program, const std::filesystem::path& icon = {},
                                   const std::filesystem::path& applications = user_applications_folder(),
                                   const std::filesystem::path& mimeapps = user_mimeapps_list());

}  // namespace tarnwick::gui

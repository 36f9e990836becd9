// Opening an address or a folder in the user's own program for it (the
// default browser, file manager, mail program). That program is started
// with the user's umask, not the owner-only one of this program: a browser
// first started through a link keeps running with it, and its downloads
// must come out as the user's other files do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace tarnwick::gui {

// Starts the default handler of `uri` (its scheme's, or the file type's for
// a file: address) with it; why not when there is none or it cannot start.
Result<void> launch_for_user(const std::string& uri);
// Starts the program of a desktop entry file, without arguments; the
// started process's id (0 when the launcher did not tell it).
Result<std::int32_t> launch_desktop_entry_for_user(const std::filesystem::path& entry);

}  // namespace tarnwick::gui

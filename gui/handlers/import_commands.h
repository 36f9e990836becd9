// The settings window's import of chat exports and notes folders: choosing
// the path, starting the daemon's import and following it to its end.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "gui/commands/command.h"
#include "gui/handlers/frame.h"

namespace tarnwick::gui::handlers {

inline constexpr const char* kImportTooLong =
    "import is taking unexpectedly long — it keeps running in the background; check back later";

struct ImportCommandDeps {
    DaemonCommandDeps daemon;
    // Shows the desktop's file (or folder) chooser; the chosen path, or
    // nothing when the user cancelled or no chooser could be shown.
    std::function<std::optional<std::string>(bool directory)> pick_path;
    // The pause before each status read and how long an accepted import is
    // followed; the clock and the pause are the real ones unless set.
    std::chrono::milliseconds poll_interval{600};
    std::chrono::seconds follow_for{1800};
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// `import_pick_path`, `import_data` and `import_status`.
void register_import_commands(CommandTable& table, ImportCommandDeps deps);

}  // namespace tarnwick::gui::handlers

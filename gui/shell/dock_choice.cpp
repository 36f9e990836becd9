#include "gui/shell/dock_choice.h"

#include <cstdio>
#include <system_error>

namespace tarnwick::gui::dock_choice {

namespace fs = std::filesystem;

// Without a data folder there is no choice to read or keep: an empty path
// would name the marker in whatever folder the program was started from.
bool hidden(const fs::path& app_data) {
    if (app_data.empty()) return true;
    std::error_code ec;
    return !fs::exists(app_data / "show-dock", ec);
}

void record(const fs::path& app_data, bool hidden) {
    if (app_data.empty()) return;
    std::error_code ec;
    if (!hidden) {
        fs::create_directories(app_data, ec);
        FILE* f = std::fopen((app_data / "show-dock").c_str(), "w");
        if (f != nullptr) std::fclose(f);
    } else {
        fs::remove(app_data / "show-dock", ec);
        fs::remove(app_data / "hide-dock", ec);
    }
}

}  // namespace tarnwick::gui::dock_choice

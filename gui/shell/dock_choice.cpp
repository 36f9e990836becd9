#include "gui/shell/dock_choice.h"

#include <cstdio>
#include <system_error>

namespace tarnwick::gui::dock_choice {

namespace fs = std::filesystem;

bool hidden(const fs::path& app_data) {
    std::error_code ec;
    return !fs::exists(app_data / "show-dock", ec);
}

void record(const fs::path& app_data, bool hidden) {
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

// The AI programs on this machine that can ask Tarnwick through its MCP
// bridge, as the first run's practice offers them: found by their desktop
// entries in the folders this desktop lists its programs in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::gui::onboarding {

struct AiApp {
    std::string name;            // as the user knows it ("Cursor")
    std::filesystem::path entry;  // its desktop entry
};

// The folders desktop entries live in: $XDG_DATA_HOME (or ~/.local/share),
// then each of $XDG_DATA_DIRS (or /usr/local/share:/usr/share), and the
// Flatpak exports, each with "applications" appended.
std::vector<std::filesystem::path> application_dirs();

// The known AI programs with an entry in `dirs`, each once, in the table's
// order; the first folder holding an entry wins.
std::vector<AiApp> installed_ai_apps(const std::vector<std::filesystem::path>& dirs);

}  // namespace tarnwick::gui::onboarding

// Whether the dashboard has an entry in the taskbar (this desktop's
// counterpart of a dock icon): off until the user turns it on, kept as the
// marker file `show-dock` in the program's own folder.
#pragma once

#include <filesystem>

namespace tarnwick::gui::dock_choice {

// The choice on record: hidden unless the marker is there.
bool hidden(const std::filesystem::path& app_data);
// Records the choice (the folder made when needed); the `hide-dock` marker
// of older versions goes with a hidden choice. Failures leave the choice on
// record as it was.
void record(const std::filesystem::path& app_data, bool hidden);

}  // namespace tarnwick::gui::dock_choice

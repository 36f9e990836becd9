// The desktop's own file and folder chooser, for pages that ask the user to
// pick a path.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::gui {

// Shows the chooser on the main thread and waits for the user: the chosen
// path, or nothing when the user cancelled. Never call it on the main
// thread itself.
std::optional<std::string> choose_path(bool directory);

}  // namespace tarnwick::gui

// Reading the pointer, its buttons and the active window on an X connection
// of the reader's own, so that a thread that watches them many times a
// second never waits for the GTK main loop.
#pragma once

#include <functional>
#include <optional>

#include "gui/aquarium/aquarium.h"

namespace tarnwick::gui::aquarium {

// A reader for one thread: it opens its connection at the first call (from
// the $DISPLAY of the program) and closes it when the last copy goes. Each
// call answers nothing when no X display can be reached.
std::function<std::optional<PointerSample>()> x_pointer_reader();

}  // namespace tarnwick::gui::aquarium

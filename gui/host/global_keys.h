// Desktop-wide key combinations on X11: the chord is grabbed on the root
// window (with and without Caps Lock and Num Lock, which would otherwise
// hide it), and its presses and releases are passed to the chord's handler
// on the GTK main thread. Another program that holds the combination makes
// the registration fail.
#pragma once

#include <memory>

#include "gui/inline/fallback_chord.h"

namespace tarnwick::gui {

// The facility of this session's display; registrations fail on a desktop
// that is not X11. May be called from any thread (the grabs are made on
// the main thread, and the call waits for them).
std::shared_ptr<GlobalShortcuts> make_x11_global_shortcuts();

}  // namespace tarnwick::gui

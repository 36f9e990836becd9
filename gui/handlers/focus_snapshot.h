// What the program can see of the focused field, for the onboarding
// tutorial: the daemon's rich field read (else the light one), the window
// in front and its title, merged into one flat record.
#pragma once

#include "gui/handlers/frame.h"

namespace tarnwick::gui::handlers {

// Fails only when the settings or the client cannot be had; daemon failures
// leave keys empty.
Result<json> tutorial_focused_snapshot(const DaemonCommandDeps& deps);

}  // namespace tarnwick::gui::handlers

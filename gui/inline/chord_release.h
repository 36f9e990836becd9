// On X the desktop-wide chord holds the keyboard until its keys are up, and
// the program in front sees its focus leave meanwhile: the rewrite the chord
// asks for reads the field once the chord's keys are released.
#pragma once

#include "platform/input.h"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

#include "gui/inline/fallback_chord.h"

namespace tarnwick::gui::inline_rewrite {

// The keys whose release ends the chord's hold: both Shift, Control and Alt
// keys and both Super keys, and the chord's own key (a letter or digit).
std::vector<platform::Key> chord_release_keys(const ShortcutChord& chord);

// Waits until none of `keys` is down (at most 200 looks, 10 ms apart), then
// 50 ms more for the focus to come back. False when a stop came first.
bool wait_for_chord_release(const std::function<std::vector<bool>(const std::vector<platform::Key>&)>& keys_down,
                            const std::vector<platform::Key>& keys, std::stop_token stop);

}  // namespace tarnwick::gui::inline_rewrite

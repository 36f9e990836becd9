// The keys the daemon presses in other applications: records, chords,
// typing a text as Unicode keystrokes, and sending in batches of 256.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/input.h"

namespace tarnwick::inline_windows::keys {

using Records = std::vector<platform::KeyRecord>;

platform::KeyRecord down(platform::Key key);
platform::KeyRecord up(platform::Key key);

Records ctrl_chord(platform::Key key);
Records select_to_start();  // Ctrl+Shift+Home
Records ctrl_shift_end();
Records shift_end();
Records shift_return();
Records tap(platform::Key key);
Records release_modifiers();  // Shift up, Ctrl up
Records repeat_with_modifiers(std::initializer_list<platform::Key> modifiers, platform::Key key, std::size_t count);

enum class Newline { return_key, shift_return };
// The records that type the text: a CR types nothing, an LF is Return (or
// Shift+Return), every other character its UTF-16 units.
Records type_text(std::string_view text, Newline mode);
// The records of one character starting at byte `pos` (advanced past it).
Records type_char(std::string_view text, std::size_t& pos, Newline mode);

// Sends the records in calls of at most 256.
Result<void> send(platform::Input& in, const Records& records);

}  // namespace tarnwick::inline_windows::keys

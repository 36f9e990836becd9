// The keys of the input interface as X keysyms, and typed characters as the
// keysyms X types them with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/input.h"

namespace tarnwick::platform::linux_backend {

// The keysym of a key; nothing for a key no keyboard has (the pointer
// buttons). Letters map to their lower-case keysyms; the plain Shift,
// Control and Alt to the left one.
std::optional<unsigned long> keysym_of_key(Key key);
// The right-hand keysym of the plain Shift, Control and Alt, which are down
// when either side is; nothing for any other key.
std::optional<unsigned long> other_side(Key key);

// The keysym of a Unicode code point (Latin-1 directly, else the Unicode
// keysym range).
unsigned long keysym_of_code_point(char32_t c);

// One key press or release to inject.
struct KeyStep {
    bool unicode = false;
    unsigned long keysym = 0;  // for a key
    char32_t code_point = 0;   // for a unicode record
    bool up = false;
};

// The records as key steps; a character that is no Unicode scalar value
// types U+FFFD. A record of a key no keyboard has, or of neither a key nor
// a character, is "invalid_argument" and nothing is injected.
Result<std::vector<KeyStep>> key_steps(std::span<const KeyRecord> records);

}  // namespace tarnwick::platform::linux_backend

// Virtual keys of the input interface as X keysyms, and the UTF-16 units of
// typed text as the code points X types.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/input.h"

namespace tarnwick::platform::linux_backend {

// The keysym a virtual key types; nothing for a key this backend does not
// know. Letters and digits map to their lower-case keysyms.
std::optional<unsigned long> keysym_of_vk(std::uint16_t vk);

// The keysym of a Unicode code point (Latin-1 directly, else the Unicode
// keysym range).
unsigned long keysym_of_code_point(char32_t c);

// One key press or release to inject.
struct KeyStep {
    bool unicode = false;
    unsigned long keysym = 0;  // for a virtual key
    char32_t code_point = 0;   // for a unicode record
    bool up = false;
};

// The records as key steps: the two halves of a surrogate pair (pressed
// together or one after the other) become one step per direction; a lone
// half types U+FFFD. Records
// of unknown virtual keys are "invalid_argument" and nothing is injected.
Result<std::vector<KeyStep>> key_steps(std::span<const KeyRecord> records);

}  // namespace tarnwick::platform::linux_backend

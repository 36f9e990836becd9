// UTF-16 helpers of the simulated desktop, which keeps texts the way the real
// services hand them out: as UTF-16 code units.
#pragma once

#include <string>
#include <string_view>

#include "base/unicode.h"

namespace tarnwick::platform::sim {

inline std::u16string to_utf16(std::string_view utf8) { return text::to_utf16(utf8); }
inline std::string to_utf8(std::u16string_view utf16) { return text::from_utf16_lossy(utf16); }
// The first max_units units, a surrogate pair possibly split as a real
// fixed-size buffer would split it.
inline std::u16string_view cut_units(std::u16string_view s, std::size_t max_units) {
    return s.substr(0, std::min(s.size(), max_units));
}

inline bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace tarnwick::platform::sim

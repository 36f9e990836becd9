// UTF-8 <-> UTF-16 conversion for the simulated desktop, which keeps texts
// the way the real services hand them out: as UTF-16 code units.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::platform::sim {

// Invalid UTF-8 becomes U+FFFD.
std::u16string to_utf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::u16string_view utf16);
// The first max_units units (all when the text is shorter).
std::u16string_view cut_units(std::u16string_view s, std::size_t max_units);

inline bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace tarnwick::platform::sim

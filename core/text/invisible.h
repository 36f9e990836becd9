// Invisible characters that ride along with text read from other
// applications: zero-width characters, direction marks, the byte-order mark
// and the bidirectional embedding, override and isolate controls.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::text {

// The text without U+200B..U+200F, U+FEFF, U+202A..U+202E and
// U+2066..U+2069, then trimmed of white space at both ends.
std::string strip_invisible_chars(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a
// character boundary (a character that would straddle the limit is dropped).
std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes);

}  // namespace tarnwick::text

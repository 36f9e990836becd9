// Per-character Unicode facts the text heuristics rest on: White_Space,
// Alphabetic, numeric categories, Uppercase and the full lower-case mapping
// of one character. Whole-string helpers (trim, lower case, UTF-16) live in
// core/base/unicode.h; this header covers what that one does not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::text {

// One decoded character and the number of bytes it took. A malformed byte
// decodes as U+FFFD and takes one byte, so a walk always moves forward.
struct Decoded {
    char32_t cp;
    std::size_t len;
};
Decoded decode_at(std::string_view s, std::size_t i);
void append_utf8(std::string& out, char32_t cp);
// Number of UTF-8 bytes `cp` takes.
std::size_t utf8_len(char32_t cp);

// Unicode White_Space property.
bool is_white_space(char32_t cp);
// Unicode Alphabetic property (letters, letter numbers, Other_Alphabetic marks).
bool is_alphabetic(char32_t cp);
// General categories Nd, Nl and No.
bool is_numeric(char32_t cp);
// Alphabetic or numeric: what counts as a word character in word sets,
// shingles and rule words.
inline bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }
// Unicode Uppercase property.
bool is_uppercase(char32_t cp);
// Appends the full lower-case mapping of `cp` (one or more characters).
void append_lower(std::string& out, char32_t cp);

// Lower-cases every character with the full mapping, character by character.
std::string lower(std::string_view s);
// Characters (Unicode scalar values) in `s`.
std::size_t char_count(std::string_view s);
// `s` without White_Space at either end.
std::string_view trim_ws(std::string_view s);
std::string_view trim_end_ws(std::string_view s);
std::string_view trim_start_ws(std::string_view s);
// Whether `s` holds at least one White_Space character.
bool has_white_space(std::string_view s);
// Non-empty pieces of `s` between runs of White_Space.
std::vector<std::string_view> split_ws(std::string_view s);
// The first `n` characters of `s` (all of it when shorter).
std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace tarnwick::text

// Per-character Unicode facts the text heuristics rest on beyond what
// core/base/unicode.h gives: Alphabetic, numeric categories, Uppercase, the
// context-free lower-case mapping of one character, and white-space splitting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"

namespace tarnwick::text {

// One decoded character and the number of bytes it took (see next_code_point).
struct Decoded {
    char32_t cp;
    std::size_t len;
};
inline Decoded decode_at(std::string_view s, std::size_t i) {
    std::size_t p = i;
    const char32_t cp = next_code_point(s, p);
    return {cp, p - i};
}

// Unicode Alphabetic property (letters, letter numbers, Other_Alphabetic marks).
bool is_alphabetic(char32_t cp);
// General categories Nd, Nl and No.
bool is_numeric(char32_t cp);
// Alphabetic or numeric: what counts as a word character in word sets,
// shingles and rule words.
inline bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }
// Unicode Uppercase property.
bool is_uppercase(char32_t cp);
// Appends the full lower-case mapping of the one character `cp`, without
// context (a capital sigma always becomes σ), for walks that must keep track
// of which character each lower-cased piece came from.
void append_lower(std::string& out, char32_t cp);

// Whether `s` holds at least one White_Space character.
bool has_white_space(std::string_view s);
// Non-empty pieces of `s` between runs of White_Space.
std::vector<std::string_view> split_ws(std::string_view s);
// Runs of White_Space made one space; none at the start or the end.
std::string collapse_ws(std::string_view s);

// The maximal runs of alphanumeric characters of `s`, in order.
std::vector<std::string_view> alnum_runs(std::string_view s);
// The same runs lower-cased character by character (append_lower).
std::vector<std::string> lower_alnum_runs(std::string_view s);

}  // namespace tarnwick::text

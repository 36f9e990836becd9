// Unicode text helpers over UTF-8 std::string.
//
// Several limits in the system are counted in UTF-16 code units (the unit the
// desktop's text services count in), others in code points; these helpers make
// both safe: no cut ever splits a UTF-8 sequence or a surrogate pair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::text {

// The Unicode White_Space property (not just ASCII spaces).
bool is_white_space(char32_t c);

std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_start(std::string_view s);
std::string_view trim_ws_end(std::string_view s);

std::string to_lower_ascii(std::string_view s);
// Equal when ASCII letters are compared without regard to case.
bool iequals_ascii(std::string_view a, std::string_view b);
// Full Unicode lower / upper case (invalid UTF-8 is replaced first).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, one per maximal ill-formed subpart.
std::string from_utf8_lossy(std::string_view s);

// Decodes the code point at byte `pos` and advances `pos` past it. Invalid
// bytes decode as U+FFFD and advance by their maximal ill-formed subpart.
char32_t next_code_point(std::string_view s, size_t& pos);
void append_utf8(std::string& out, char32_t c);
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

// Code points.
size_t char_count(std::string_view s);
// The user-perceived characters of `s` (extended grapheme clusters): what
// one arrow key moves the caret over in a text field.
size_t grapheme_count(std::string_view s);
// The bytes of the first user-perceived character of `s` (its first
// extended grapheme cluster), with the U+FEFF that Gecko's text shows after
// each character outside the BMP in it: a text that starts with "e" and a
// combining accent, or with an emoji and its skin tone, starts with one
// character of several code points.
size_t first_grapheme_size(std::string_view s);
// At most `max_chars` code points, never splitting one.
std::string_view truncate_chars(std::string_view s, size_t max_chars);
// At most `max_bytes` bytes, cut back to a code point boundary.
std::string_view truncate_bytes(std::string_view s, size_t max_bytes);

// Removes the invisible direction marks U+200E, U+200F, U+202A..U+202E and
// U+2066..U+2069; nothing else changes. Window titles and accessibility
// names carry these marks around page titles in right-to-left locales.
std::string strip_bidi_marks(std::string_view s);

// Removes a U+FEFF that directly follows a character outside the Basic
// Multilingual Plane, and nothing else: Gecko's accessibility text pads
// each such character with one so that its character offsets count UTF-16
// units. The padding is no part of the user's text and must never be
// written back into a field.
std::string strip_astral_padding(std::string_view s);

// Removes every format character (general category Cf: zero-width space and
// joiners, word joiner, soft hyphen, byte-order mark, direction marks, ...)
// and turns every other white-space character into a plain space, so that
// text a reader sees as equal compares equal.
std::string normalize_invisibles(std::string_view s);

// UTF-16 code units.
size_t utf16_len(std::string_view s);
// The longest prefix of at most `max_units` UTF-16 units; a character that
// would need a surrogate pair across the limit is left out whole.
std::string_view utf16_prefix(std::string_view s, size_t max_units);
// Byte offset of the UTF-16 offset `units` (clamped to the end; an offset
// inside a surrogate pair moves back to the start of that character).
size_t utf16_to_byte_offset(std::string_view s, size_t units);
// UTF-16 offset of byte `byte` (clamped; a byte inside a sequence counts from
// the start of that character).
size_t byte_to_utf16_offset(std::string_view s, size_t byte);
std::u16string to_utf16(std::string_view s);
// Lone surrogates become U+FFFD.
std::string from_utf16_lossy(std::u16string_view s);

}  // namespace tarnwick::text

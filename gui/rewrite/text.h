// Small text measures and cuts the inline rewrite shares: character counts,
// cuts with a visible marker, and the test for a typed text that reads as an
// instruction rather than a draft.
#pragma once

#include <cstddef>
#include <string>
#include <optional>
#include <string_view>

namespace tarnwick::gui::rewrite {

// Unicode scalar values of UTF-8 text: text::char_count (base/unicode.h),
// which counts a malformed byte as the one U+FFFD it is shown as, under the
// name the rewrite's files call it by. Counting lead bytes instead gave a
// smaller count than the cuts (truncate_chars) walk, and a wrong "[+n chars]".
std::size_t count_utf8_chars(std::string_view text);
// The first `limit` characters, then "…[+<n> chars]" for the n cut off.
std::string truncate_chars_with_marker(std::string_view text, std::size_t limit);
// The first `limit` characters, then "…".
std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t limit);
// The text after leading white space, lower-cased, starts with one of the
// instruction openers ("write ", "reply ", "translate ", "skriv ", ...).
bool looks_like_instruction(std::string_view text);
// Trimmed of Unicode white space at both ends, as a new string.
std::string trimmed(std::string_view text);
// The rest of `text` after a leading copy of `prefix`, compared with runs of
// white space collapsed; the match must end on a word boundary. Leading
// white space of the rest is dropped. None when `text` does not start so.
std::optional<std::string> match_prefix_loose(std::string_view prefix, std::string_view text);

}  // namespace tarnwick::gui::rewrite

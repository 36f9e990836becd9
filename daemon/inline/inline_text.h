// Pure text decisions of inline field access: the marked context and the
// cursor window laid out for the rewrite prompt, the length-keeping clean-up
// of control characters, finding a slice again in changed text, comparing
// page addresses, and the small tests and counts the read and the routes
// share. Offsets are UTF-16 code units; budgets count characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::inline_text {

inline constexpr std::string_view FOCUSED_FIELD_MARKER = "@@TARNWICK_FOCUSED_FIELD@@";
inline constexpr std::string_view FIELD_LINE_START = "▶ THE FOCUSED FIELD IS HERE";

// The collected page text folded, split at the marker, cut to the budget
// (characters) and dressed with the headings the prompt expects.
std::string marked_context(std::string_view text, std::size_t budget);
std::string first_chars(std::string_view text, std::size_t n);
std::string last_chars(std::string_view text, std::size_t n);
// The field text cut around the caret (a signed UTF-16 offset), or empty.
std::string cursor_window(std::string_view field, std::optional<std::int64_t> caret, std::size_t budget,
                          bool favour_after);
// BEL to TAB, VT to LF, a lone CR to LF: the UTF-16 length stays the same.
std::string normalize_field_controls(std::string_view field);

std::string without_cr(std::string_view s);
std::size_t utf16_len_without_cr(std::string_view s);
// Characters (scalar values) of a text.
std::size_t chars(std::string_view s);

// Where the slice starts now in `current` (UTF-16, CRs counted), given the
// text as read and a hint into it; absent rather than a guess.
std::optional<std::size_t> locate_slice(std::string_view current, std::string_view read, std::size_t hint,
                                        std::string_view slice);
std::string normalise_page_url(std::string_view address);
bool pages_differ(std::string_view recorded, const std::vector<std::string>& in_front);

// "Text" anywhere in the role, or exactly "ComboBox".
bool is_text_input_role(std::string_view role);
// Chat applications recognised by a piece of the window title.
bool is_chat_app_title(std::string_view title);
// Notion (not Notion Mail) by application name or window title.
bool is_notion(std::string_view app, std::string_view title);

std::optional<std::pair<std::uint32_t, std::uint32_t>> top_left_cell(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cells);
std::string a1_cell_reference(std::uint32_t column, std::uint32_t row);

// The longest prefix of at most max_bytes ending on a character boundary.
std::string cut_bytes(std::string_view s, std::size_t max_bytes);
// The host of a web address: after "://", up to "/", "?" or "#", trimmed.
std::optional<std::string> url_host(std::string_view url);

}  // namespace tarnwick::inline_text

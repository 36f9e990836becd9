// Mail in a browser: whether a mail text already holds quoted material,
// whether a window title is that of a web mail page, and carrying a caret
// offset (in UTF-16 units) between two renderings of the same field text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarnwick::webmail {

// A bracketed e-mail address, an attribution line ("... wrote:") or a
// forward header in any of the common mail languages.
bool has_quoted_reply(std::string_view text);
bool has_at_sign(std::string_view text);
// "Folder - jane@example.com - Company Mail" from a provider not known by name.
bool is_generic_webmail_title(std::string_view title);

// The offset in `target` (UTF-16 units) of the place that `offset` marks in
// `source`, tolerating differences in white space and invisible characters;
// none when the place cannot be found.
std::optional<std::size_t> map_utf16_offset(std::string_view source, std::size_t offset,
                                            std::string_view target);
// UTF-16 length of the part of `target` that spells `prefix`, zero-width
// characters on either side ignored; none when `target` does not begin so.
std::optional<std::size_t> match_prefix_ignoring_invisibles(std::string_view prefix,
                                                            std::string_view target);
// The next character at or after `pos` that is neither white space nor
// zero-width; `pos` moves past it. None at the end.
std::optional<char32_t> next_visible_char(std::string_view s, std::size_t& pos);

}  // namespace tarnwick::webmail

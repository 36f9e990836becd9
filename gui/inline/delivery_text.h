// The final text adapted to the field it goes into: bullet and numbered
// lines as HTML lists for rich mail and Notion bodies, and the paragraph
// spacing LinkedIn's composer needs. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gui/rewrite/records.h"

namespace tarnwick::gui::inline_rewrite {

struct ListItem {
    enum class Kind { plain, unordered, ordered } kind = Kind::plain;
    std::string_view text;  // the item's text, for the two item kinds
};
// "- a", "* a", "+ a", "• a" (unordered) and "1. a", "12) a" (ordered, up to
// nine digits), each marker followed by one space or tab and a non-blank
// rest; anything else is a plain line.
ListItem parse_list_item(std::string_view line);

// One line as HTML: escaped, "[text](address)" as a link for http, https
// and mailto addresses, "**text**" as strong text.
std::string inline_markup_html(std::string_view line);

// The HTML form of a text holding list lines, for the fields that take it:
// a webmail compose body (in a small-font div), a Notion page body when the
// text goes in at the caret. None for every other field, and for a text
// without list lines.
std::optional<std::string> list_text_to_html(const rewrite::RewriteTarget& target, std::string_view text);

// Blank lines between two lines, or two long lines (80 characters or more)
// next to each other, become a paragraph break of three line feeds; other
// lines stay one line feed apart; blank lines at the end go.
std::string linkedin_paragraph_breaks(std::string_view text);

}  // namespace tarnwick::gui::inline_rewrite

// Small text tests of a focused field's text that the desktop program's
// inline features use: quoted mail in it, and an empty field's placeholder
// hint. Pure functions.
#pragma once

#include <string_view>

namespace tarnwick::webmail {

// A bracketed address, a reply or forward marker, a collapsed-quote text or
// a mail header label anywhere in the text.
bool contains_quoted_mail(std::string_view text);
// A short one-line hint (at most 60 characters, four or more words, no end
// punctuation) that names the slash key as a word of its own.
bool looks_like_placeholder_hint(std::string_view text);

}  // namespace tarnwick::webmail

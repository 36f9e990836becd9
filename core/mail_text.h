// Small text tests the desktop program's inline features use: quoted mail in
// a field's text, an empty field's placeholder hint, and the stored send
// diff read back as hunks. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/send_diff.h"

namespace tarnwick::webmail {

// A bracketed address, a reply or forward marker, a collapsed-quote text or
// a mail header label anywhere in the text.
bool contains_quoted_mail(std::string_view text);
// A short one-line hint (at most 60 characters, four or more words, no end
// punctuation) that names the slash key as a word of its own.
bool looks_like_placeholder_hint(std::string_view text);

}  // namespace tarnwick::webmail

namespace tarnwick::send_diff {

// The stored JSON list of hunks read back; empty for anything that is not one.
std::vector<SendHunk> parse_hunks(std::string_view text);

}  // namespace tarnwick::send_diff

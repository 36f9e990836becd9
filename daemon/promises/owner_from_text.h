// Who wrote the quoted words of a commitment, judged from the message text
// itself: quoted-reply headers such as "On …, N. N. wrote:" and labels of
// the user's own messages. The attention store weighs it against the
// extraction model's role. Pure functions over texts.
#pragma once

#include <optional>
#include <string_view>

#include "core/settings/identity.h"

namespace tarnwick::promises {

enum class QuoteAuthor { user, other, unknown };

// The header of a quoted-reply line (from the last "On ", "Den " or "Am "
// before the first " wrote:", else " skrev:", up to it), or none.
std::optional<std::string_view> quoted_reply_header(std::string_view line);

// Whether the user wrote the quoted words, judged from every line of the
// source text that holds them; unknown unless all lines agree.
QuoteAuthor quote_author(std::string_view source_text, std::string_view quote, const identity::UserIdentity& me);

}  // namespace tarnwick::promises

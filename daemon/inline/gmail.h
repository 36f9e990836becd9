// Gmail's compose window: its quoted earlier message hides behind a
// "trimmed content" toggle below the body. The expansion presses that toggle
// through the accessibility interface (no key, no click), checks the quote
// arrived, and puts focus and the user's selection back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/inline/runtime.h"

namespace tarnwick::inline_windows {

struct GmailExpansion {
    bool expanded = false;
    std::optional<std::string> pre_expand_text;
};

IResult<GmailExpansion> expand_gmail_quote(Runtime& rt, std::int32_t expected_pid);

// Whether pressing the toggle brought the quote into the field.
bool quote_arrived(std::size_t before_chars, std::string_view after_text);

}  // namespace tarnwick::inline_windows

// What the edit pad tells of a field's history before the user types an
// instruction: the corrections of the last hour the next rewrite of the
// field will be shown, and the earlier attempts of its series it continues.
#pragma once

#include <cstdint>
#include <string_view>

#include "gui/client/inline_calls.h"
#include "gui/rewrite/succession.h"

namespace tarnwick::gui::rewrite {

struct PadCounts {
    int corrections = 0;     // one per correction line of the prompt
    int prior_attempts = 0;  // of the open series, when the text continues it
};

// As the next rewrite of `field` over `current_text` would see them now.
// Like the rewrite itself, asking ends a series the text no longer continues.
PadCounts pad_counts(Successions& successions, const client::FocusedField& field, std::string_view current_text,
                     std::int64_t now_unix);

}  // namespace tarnwick::gui::rewrite

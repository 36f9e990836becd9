// The "Recent activity" section of the rewrite prompt: what the user did in
// other applications and tabs during the last half hour, oldest first,
// without terminals and the focused page itself, within a character budget.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gui/client/inline_calls.h"

namespace tarnwick::gui::rewrite {

struct ActivityBlockLimits {
    std::size_t max_rows, focus_rows, focus_excerpt_chars, other_excerpt_chars, budget_chars;
};
inline constexpr ActivityBlockLimits kCompactActivity{2, 1, 8000, 2000, 12000};
inline constexpr ActivityBlockLimits kNormalActivity{8, 3, 14000, 2000, 64000};

// Captured page text without the interface chrome of chat, social and video
// sites: blank lines, lines without a letter, the sites' own labels,
// engagement counters ("12 replies. reply") and adjacent repeats.
std::string strip_feed_chrome(std::string_view text);

// None when the reply is not a non-empty array or no row is kept.
std::optional<std::string> recent_activity_block(const nlohmann::json& rows, const client::FocusedField& field,
                                                 const ActivityBlockLimits& limits);
inline std::optional<std::string> render_recent_activity(const nlohmann::json& rows,
                                                         const client::FocusedField& field, bool polishing) {
    return recent_activity_block(rows, field, polishing ? kCompactActivity : kNormalActivity);
}

}  // namespace tarnwick::gui::rewrite

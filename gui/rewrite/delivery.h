// Writing the finished rewrite into the user's field: the clean-up at the
// seams between the new text and the field (echoed tails and surroundings,
// web-mail padding, blank lines on X, the /g line; an answer that rewrote
// the field around the slice is refused), the smallest range that
// changed, the daemon's target delivery, and the guarded fallback of typing
// or pasting into the focused field when the daemon did not attempt it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/workers.h"
#include "gui/rewrite/answer.h"
#include "gui/rewrite/records.h"

namespace tarnwick::gui::rewrite {

// Surface facts of the field that the session's surface tests know; an
// empty callback means "no".
struct DeliverySurface {
    std::function<bool(const RewriteTarget&)> webmail_compose_body;
    std::function<bool(const RewriteTarget&)> x_twitter;  // X in a browser or web application
    std::function<bool(std::string_view app)> chromium_family;
    std::function<std::string(std::string_view)> linkedin_line_breaks;
    // The HTML form of the text for this field; none where plain text goes.
    std::function<std::optional<std::string>(const RewriteTarget&, std::string_view)> render_list_html;
    CommandFinder find_command;
    std::function<void(const std::string& event, const nlohmann::json& properties)> analytics;
};

// What the clean-up leaves: a terminal label ("none", "final_empty",
// "noop"), or the texts of the ranged write and of a fallback.
struct DeliveryTexts {
    std::optional<std::string> terminal;
    // Why the answer is not delivered at all (it is no rewrite of the slice).
    std::optional<std::string> refused;
    std::string text;           // the replacement for the range
    std::string fallback_text;  // the whole new slice text
    std::optional<std::string> fallback_html;
    std::string range_text;     // the text of the range as read
    std::string full_slice;     // the slice as read (or its part before the caret)
    std::size_t prefix_offset_utf16 = 0;
};
DeliveryTexts prepare_delivery(RewriteTarget& target, const DeliverySurface& surface);

struct KeystrokePlan {
    std::uint64_t left_arrows = 0, backspaces = 0, forward_deletes = 0;
    std::uint64_t caret_utf16 = 0;
    bool select_to_top = false;
};
// "caret_paste", "live_highlight_paste", "cascade" or "select_all_paste".
std::string fallback_mode(const RewriteTarget& t);
KeystrokePlan keystroke_plan(const RewriteTarget& t, std::string_view mode);
// The label recorded for a method the daemon reports; none for "not_attempted".
std::optional<std::string> delivery_label_for(std::string_view method);

// Cleans, delivers and falls back; leaves the outcome label in the target.
Result<void> finalize_and_deliver(RewriteTarget& target, const DeliverySurface& surface, Workers& workers);

}  // namespace tarnwick::gui::rewrite

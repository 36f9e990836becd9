// Delivery of a rewrite into the field it was read from: the retained
// target is found again, the page and focus are checked, exactly the
// rewritten slice is selected and the result pasted. The user's clipboard
// comes back after a paste the field took; a result the field could not
// take (it ignored the paste, or the user moved on to another window) is
// left on the clipboard instead, and the failure says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/deliver_request.h"
#include "daemon/inline/runtime.h"

namespace tarnwick::inline_windows {

// The body of /inline/deliver, as the program writes it.
using DeliverRequest = api::DeliverRequest;

struct DeliveryOutcome {
    std::string method;
    std::optional<std::string> field_after;
    std::uint64_t readback_ms = 0;
    std::optional<std::string> fallback_reason;
};

IResult<DeliveryOutcome> deliver_to_target(Runtime& rt, const DeliverRequest& req);

// Whether the field's text differs from `before` (carriage returns aside)
// within the watch after a paste: looked at no more than 100 ms apart,
// 2.47 s in all. Given the paste's clipboard snapshot, the watch also waits
// for the pasting program: while it has not read the clipboard yet the
// watch goes on (up to `clip::unread_paste_watch` more), and once it has
// read it late, as long again. A program under load reads a paste late and still takes it: judged
// before that, the user would be told the field ignored a paste that then
// lands.
bool field_changed(Runtime& rt, platform::Element& target, std::string_view before,
                   const ClipboardSnapshot* paste = nullptr);
inline constexpr std::string_view kPasteIgnored =
    "inline deliver: the text box did not take the paste, so the result is on your clipboard, paste it where you want it";
inline constexpr std::string_view kPasteDiffers =
    "inline deliver: the text box took another text than the rewrite when it pasted and could not be put back "
    "safely, so check the text box; the result is on your clipboard, paste it where you want it";
// Whether the field, once it showed a paste, holds the pasted text (spaces
// and line breaks aside), read again for a moment while it does not; true
// too for a field that reads empty (a canvas shows no text to judge by).
bool field_shows(Runtime& rt, platform::Element& target, std::string_view pasted);

std::vector<std::string> list_pages_in_front(Runtime& rt, platform::Automation& client);
platform::ElementPtr refind_field(Runtime& rt, platform::Automation& client, const RetainedTarget& t);
bool focus_within_target(platform::Automation& client, platform::Element& focused, platform::Element& target);
// Whether the field keeps its lines as blocks of its own (a page's editor
// whose lines are <div>s: each an object of the tree) rather than as line
// breaks in one text (a <br>-lined editor, a text area).
bool lines_are_blocks(platform::Automation& client, platform::Element& field);
// Lines as the <div> lines a page's editor keeps (escaped; a blank line is
// an empty block). With `first_inline` the first line goes in as text: a
// Chromium editor pastes a fragment's first block into the block the
// selection starts in. None for a single line.
std::optional<std::string> block_lines_html(std::string_view text, bool first_inline);
IResult<std::string> keyboard_select_and_paste(Runtime& rt, platform::Element& e, const DeliverRequest& req,
                                               std::string_view current, std::size_t start, std::string_view slice,
                                               std::string_view paste_text);

}  // namespace tarnwick::inline_windows

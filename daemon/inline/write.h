// The eight small write routes: set the value, type (in a burst or paced,
// with optional clearing), select a range, and paste (dictation, at the
// caret, over the whole content, after a leading mention). Each checks the
// focus first and answers when done; the user's clipboard comes back after
// every paste.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/inline/runtime.h"

namespace tarnwick::inline_windows {

struct WriteRequest {
    std::string text;
    std::int32_t expected_pid = 0;
    std::int32_t frontmost_guard_pid = 0;
    std::uint64_t char_delay_ms = 0;
    std::uint64_t left_arrow_count = 0;
    std::uint64_t backspace_count = 0;
    std::uint64_t forward_delete_count = 0;
    std::uint64_t start_utf16 = 0;
    std::uint64_t length_utf16 = 0;
    bool pre_clear = false;
    bool pre_clear_selects_only = false;
    bool shift_end_select_first = false;
    bool cmd_shift_up_select_first = false;
    bool slow_clear_keystrokes = false;
    bool shift_enter_for_newline = false;
    bool ignore_cancel = false;
    std::string html;
    std::string target_token;
    // The text the clearing keys would remove, as read. With it, the keys
    // select that text instead of deleting it; the selection is copied and
    // must hold exactly this text before `replace_with` is pasted over it.
    // Without it, no key that selects or deletes is sent.
    std::optional<std::string> expect_selection;
    // The field's own selection (the user's) is the text to replace: no key
    // selects anything, the selection is copied and checked as above.
    bool selection_in_place = false;
    std::string replace_with;
};

IResult<void> write_value(Runtime& rt, const WriteRequest& r);
IResult<void> type_burst(Runtime& rt, const WriteRequest& r);
IResult<void> type_paced(Runtime& rt, const WriteRequest& r);
IResult<void> select_range(Runtime& rt, const WriteRequest& r);
IResult<void> paste_dictation(Runtime& rt, const WriteRequest& r);
IResult<void> paste_at_cursor(Runtime& rt, const WriteRequest& r);
IResult<void> replace_after_mention(Runtime& rt, const WriteRequest& r);

// The prompt typed before the caret of a field that exposes no text: the
// line before the caret is selected with keys and copied (the selection
// stays when the prompt is taken); empty when nothing usable was copied.
IResult<std::string> recover_prompt(Runtime& rt, std::int32_t expected_pid, std::string_view mode);
// Gmail's probe: the focus is still in the expected application, on a
// field that can be verified.
IResult<void> wake_gmail(Runtime& rt, std::int32_t expected_pid);

}  // namespace tarnwick::inline_windows

// The request records of the inline routes: reading the focused field,
// framing it, delivering a rewrite into it and the seven plain writes.
// Field order is the order of each record's positional form.
#include "core/api/body_decode.h"
#include "core/api/routes.h"

namespace tarnwick::api::records {

namespace {

using namespace wire;

Field pid(const char* name) { return defaulted(name, i32_t(), 0); }
Field flag(const char* name) { return defaulted(name, bool_t(), false); }
Field text_or_empty(const char* name) { return defaulted(name, string_t(), ""); }

}  // namespace

const RecordSpec& target_id() {
    static const RecordSpec s{"Req", {required("target_id", u64_t())}};
    return s;
}

const RecordSpec& focus_frame() {
    static const RecordSpec s{"Req", {pid("pid"), flag("identity")}};
    return s;
}

const RecordSpec& recover_prompt() {
    static const RecordSpec s{"Req", {pid("expected_pid"), text_or_empty("mode")}};
    return s;
}

const RecordSpec& expected_pid() {
    static const RecordSpec s{"Req", {pid("expected_pid")}};
    return s;
}

const RecordSpec& select_range() {
    static const RecordSpec s{"Req", {required("start_utf16", u64_t()), required("length_utf16", u64_t()), pid("expected_pid")}};
    return s;
}

const RecordSpec& deliver() {
    static const RecordSpec s{"DeliverToTargetRequest",
                              {required("target_id", u64_t()),
                               required("text", string_t()),
                               optional_defaulted("range_start_utf16", u64_t()),
                               optional_defaulted("range_len_utf16", u64_t()),
                               text_or_empty("original_slice"),
                               text_or_empty("full_slice"),
                               optional_defaulted("slice_start_utf16", u64_t()),
                               pid("expected_pid"),
                               pid("frontmost_guard_pid"),
                               flag("skip_ax_write"),
                               text_or_empty("fallback_mode"),
                               text_or_empty("fallback_text"),
                               optional_defaulted("fallback_html", string_t()),
                               optional_defaulted("text_html", string_t()),
                               defaulted("cascade_left_arrows", u64_t(), 0),
                               defaulted("cascade_backspaces", u64_t(), 0),
                               defaulted("cascade_forward_deletes", u64_t(), 0),
                               defaulted("cascade_caret_utf16", u64_t(), 0),
                               flag("cascade_select_to_top"),
                               flag("readback")}};
    return s;
}

const RecordSpec& write_value() {
    static const RecordSpec s{"Req", {required("text", string_t()), pid("expected_pid")}};
    return s;
}

const RecordSpec& type_burst() {
    static const RecordSpec s{"Req", {required("text", string_t()), pid("expected_pid"), flag("pre_clear")}};
    return s;
}

const RecordSpec& type_text() {
    static const RecordSpec s{"Req",
                              {required("text", string_t()), pid("expected_pid"), defaulted("char_delay_ms", u64_t(), 0),
                               flag("pre_clear"), flag("pre_clear_selects_only"),
                               defaulted("left_arrow_count", usize_t(), 0), defaulted("backspace_count", usize_t(), 0),
                               defaulted("forward_delete_count", usize_t(), 0), flag("shift_end_select_first"),
                               flag("cmd_shift_up_select_first"), flag("slow_clear_keystrokes"),
                               flag("shift_enter_for_newline"), pid("frontmost_guard_pid"), flag("ignore_cancel"),
                               optional("expect_selection", string_t()), flag("selection_in_place"),
                               text_or_empty("replace_with"), text_or_empty("html")}};
    return s;
}

const RecordSpec& paste_dictation() {
    static const RecordSpec s{"Req", {required("text", string_t()), text_or_empty("target_token")}};
    return s;
}

const RecordSpec& paste_at_cursor() {
    static const RecordSpec s{"Req",
                              {required("text", string_t()), pid("expected_pid"), pid("frontmost_guard_pid"),
                               flag("ignore_cancel"), text_or_empty("html")}};
    return s;
}

const RecordSpec& replace_after_mention() {
    static const RecordSpec s{"Req", {required("text", string_t()), pid("expected_pid"), pid("frontmost_guard_pid")}};
    return s;
}

}  // namespace tarnwick::api::records

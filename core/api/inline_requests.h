// The bodies of the inline routes other than the delivery: framing and
// releasing a read target, the focused field's frame, the two webmail
// probes, the prompt recovery, and the seven plain writes into the focused
// field. The program writes each and the daemon reads it through one field
// list (core/api/typed_record.h); records::write_value() and the others are
// their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// /inline/read: the options of a read. The route takes any JSON or none
// and lets be what it does not know, so these are read leniently
// (`record_from_reply`: a missing key, or one of another type, keeps its
// default) from the body the program writes with `record_to_json`.
// `with_local_context` asks for the context walk and the rectangles; every
// read holds a target. `allow_cached_context` says the caller would take a context read
// moments ago (the edit pad's open read the field): the daemon accepts it
// and reads the field afresh either way, so both values give the same reply.
struct FieldReadOptions {
    bool with_local_context = true;
    bool allow_cached_context = false;
    bool operator==(const FieldReadOptions&) const = default;
};
constexpr auto record_fields(const FieldReadOptions*) {
    using R = FieldReadOptions;
    return std::tuple{field("with_local_context", &R::with_local_context),
                      field("allow_cached_context", &R::allow_cached_context)};
}

// /inline/target-frame and /inline/target-release: a target a read handed
// out.
struct TargetIdRequest {
    std::uint64_t target_id = 0;
    bool operator==(const TargetIdRequest&) const = default;
};
constexpr auto record_fields(const TargetIdRequest*) { return std::tuple{field("target_id", &TargetIdRequest::target_id)}; }

// /inline/focus-frame: the frame of the focused element of `pid` (0: of
// whichever program is in front); with `identity` the reply also names the
// program and the element.
struct FocusFrameRequest {
    std::int32_t pid = 0;
    bool identity = false;
    bool operator==(const FocusFrameRequest&) const = default;
};
constexpr auto record_fields(const FocusFrameRequest*) {
    using R = FocusFrameRequest;
    return std::tuple{field("pid", &R::pid), field("identity", &R::identity)};
}

// /inline/recover-prompt: what the user typed on a canvas with no text
// interface, read the way `mode` names.
struct RecoverPromptRequest {
    std::int32_t expected_pid = 0;
    std::string mode;
    bool operator==(const RecoverPromptRequest&) const = default;
};
constexpr auto record_fields(const RecoverPromptRequest*) {
    using R = RecoverPromptRequest;
    return std::tuple{field("expected_pid", &R::expected_pid), field("mode", &R::mode)};
}

// /inline/wake-gmail and /inline/expand-gmail-quote: only while this
// program is in front.
struct ExpectedPidRequest {
    std::int32_t expected_pid = 0;
    bool operator==(const ExpectedPidRequest&) const = default;
};
constexpr auto record_fields(const ExpectedPidRequest*) {
    return std::tuple{field("expected_pid", &ExpectedPidRequest::expected_pid)};
}

// /inline/select-range, in UTF-16 units of the field's text.
struct SelectRangeRequest {
    std::uint64_t start_utf16 = 0;
    std::uint64_t length_utf16 = 0;
    std::int32_t expected_pid = 0;
    bool operator==(const SelectRangeRequest&) const = default;
};
constexpr auto record_fields(const SelectRangeRequest*) {
    using R = SelectRangeRequest;
    return std::tuple{field("start_utf16", &R::start_utf16), field("length_utf16", &R::length_utf16),
                      field("expected_pid", &R::expected_pid)};
}

// /inline/write: the field's whole value set at once.
struct WriteValueRequest {
    std::string text;
    std::int32_t expected_pid = 0;
    bool operator==(const WriteValueRequest&) const = default;
};
constexpr auto record_fields(const WriteValueRequest*) {
    using R = WriteValueRequest;
    return std::tuple{field("text", &R::text), field("expected_pid", &R::expected_pid)};
}

// /inline/type-burst: the text typed at once.
struct TypeBurstRequest {
    std::string text;
    std::int32_t expected_pid = 0;
    bool pre_clear = false;
    bool operator==(const TypeBurstRequest&) const = default;
};
constexpr auto record_fields(const TypeBurstRequest*) {
    using R = TypeBurstRequest;
    return std::tuple{field("text", &R::text), field("expected_pid", &R::expected_pid), field("pre_clear", &R::pre_clear)};
}

// /inline/type: the text typed at a pace, after the clearing keys.
struct TypeTextRequest {
    std::string text;
    std::int32_t expected_pid = 0;
    std::uint64_t char_delay_ms = 0;
    bool pre_clear = false;
    bool pre_clear_selects_only = false;
    std::uint64_t left_arrow_count = 0;
    std::uint64_t backspace_count = 0;
    std::uint64_t forward_delete_count = 0;
    bool shift_end_select_first = false;
    bool cmd_shift_up_select_first = false;
    bool slow_clear_keystrokes = false;
    bool shift_enter_for_newline = false;
    std::int32_t frontmost_guard_pid = 0;
    bool ignore_cancel = false;
    // The text the clearing keys remove, as read: the keys select it, and
    // only a selection that holds it is replaced by `replace_with` (and its
    // HTML form). The daemon sends no clearing key without it.
    std::optional<std::string> expect_selection;
    // The user's own selection is the text to replace: no key selects it,
    // it is copied and must hold `expect_selection` before the paste.
    bool selection_in_place = false;
    std::string replace_with;
    std::string html;
    bool operator==(const TypeTextRequest&) const = default;
};
constexpr auto record_fields(const TypeTextRequest*) {
    using R = TypeTextRequest;
    return std::tuple{field("text", &R::text),
                      field("expected_pid", &R::expected_pid),
                      field("char_delay_ms", &R::char_delay_ms),
                      field("pre_clear", &R::pre_clear),
                      field("pre_clear_selects_only", &R::pre_clear_selects_only),
                      field("left_arrow_count", &R::left_arrow_count),
                      field("backspace_count", &R::backspace_count),
                      field("forward_delete_count", &R::forward_delete_count),
                      field("shift_end_select_first", &R::shift_end_select_first),
                      field("cmd_shift_up_select_first", &R::cmd_shift_up_select_first),
                      field("slow_clear_keystrokes", &R::slow_clear_keystrokes),
                      field("shift_enter_for_newline", &R::shift_enter_for_newline),
                      field("frontmost_guard_pid", &R::frontmost_guard_pid),
                      field("ignore_cancel", &R::ignore_cancel),
                      field("expect_selection", &R::expect_selection),
                      field("selection_in_place", &R::selection_in_place),
                      field("replace_with", &R::replace_with),
                      field("html", &R::html)};
}

// /inline/paste-dictation: a transcript pasted into the field its token
// names.
struct PasteDictationRequest {
    std::string text;
    std::string target_token;
    bool operator==(const PasteDictationRequest&) const = default;
};
constexpr auto record_fields(const PasteDictationRequest*) {
    using R = PasteDictationRequest;
    return std::tuple{field("text", &R::text), field("target_token", &R::target_token)};
}

// /inline/paste-at-cursor.
struct PasteAtCursorRequest {
    std::string text;
    std::int32_t expected_pid = 0;
    std::int32_t frontmost_guard_pid = 0;
    bool ignore_cancel = false;
    std::string html;
    bool operator==(const PasteAtCursorRequest&) const = default;
};
constexpr auto record_fields(const PasteAtCursorRequest*) {
    using R = PasteAtCursorRequest;
    return std::tuple{field("text", &R::text), field("expected_pid", &R::expected_pid),
                      field("frontmost_guard_pid", &R::frontmost_guard_pid), field("ignore_cancel", &R::ignore_cancel),
                      field("html", &R::html)};
}

// /inline/replace-after-mention.
struct ReplaceAfterMentionRequest {
    std::string text;
    std::int32_t expected_pid = 0;
    std::int32_t frontmost_guard_pid = 0;
    bool operator==(const ReplaceAfterMentionRequest&) const = default;
};
constexpr auto record_fields(const ReplaceAfterMentionRequest*) {
    using R = ReplaceAfterMentionRequest;
    return std::tuple{field("text", &R::text), field("expected_pid", &R::expected_pid),
                      field("frontmost_guard_pid", &R::frontmost_guard_pid)};
}

}  // namespace tarnwick::api

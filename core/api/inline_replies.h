// Reply records of the inline routes as C++ types the daemon writes and the
// program reads through one field list (core/api/typed_record.h);
// replies::delivered() and the others in inline_replies.cpp are their wire
// forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// What POST /inline/deliver did with the rewrite: how it went in
// ("range_paste", "not_attempted"...), the field's text read back after it
// when there was one, how long that read took, and why the daemon wrote
// nothing itself when it did not.
struct DeliverReply {
    std::optional<std::string> fallback_reason;
    std::optional<std::string> field_after;
    std::string method;
    bool ok = true;
    std::uint64_t readback_ms = 0;
    bool operator==(const DeliverReply&) const = default;
};
constexpr auto record_fields(const DeliverReply*) {
    using R = DeliverReply;
    return std::tuple{field_left_out_when_empty("fallback_reason", &R::fallback_reason),
                      field("field_after", &R::field_after), field("method", &R::method), field("ok", &R::ok),
                      field("readback_ms", &R::readback_ms)};
}

// A screen rectangle as the inline replies carry it: each coordinate null
// when it is not a finite number.
struct RectReply {
    std::optional<double> h, w, x, y;
    bool operator==(const RectReply&) const = default;
};
constexpr auto record_fields(const RectReply*) {
    using R = RectReply;
    return std::tuple{field("h", &R::h), field("w", &R::w), field("x", &R::x), field("y", &R::y)};
}

// What POST /inline/target-frame knows of a retained field: whether it is
// still there, where it and its caret are (none when unknown or without
// area), and whether it can be seen now.
struct TargetFrameReply {
    bool alive = false;
    std::optional<RectReply> caret_rect;
    std::optional<RectReply> elem_rect;
    bool visible = false;
    bool operator==(const TargetFrameReply&) const = default;
};
constexpr auto record_fields(const TargetFrameReply*) {
    using R = TargetFrameReply;
    return std::tuple{field("alive", &R::alive), field("caret_rect", &R::caret_rect), field("elem_rect", &R::elem_rect),
                      field("visible", &R::visible)};
}

// The focused field of another application as POST /inline/read and
// /inline/read-fast give it: names, text, caret and selection in UTF-16
// offsets, the page and window it belongs to, the context around it, its
// rectangles and, for a full read, the retained target a later delivery
// writes into. Keys the read has no value for are left out.
struct FocusedFieldReply {
    std::string app;
    std::string aria_label;
    std::string axidentifier;
    bool browser_class = false;
    std::optional<std::string> bundle_id;
    bool caret_above_body = false;
    std::optional<RectReply> caret_rect;
    // Label and value of each header line of a mail being written.
    std::optional<std::vector<std::vector<std::string>>> compose_header;
    std::string context;
    std::optional<RectReply> elem_rect;
    std::string field_label;
    std::int32_t frontmost_pid = 0;
    bool keyboard_only = false;
    // A page's editor whose paragraphs are objects of their own, one line
    // break apart in its text; left out for every other field.
    std::optional<bool> lines_are_blocks;
    std::string local_context;
    std::int32_t pid = 0;
    std::string role;
    std::string selected_text;
    std::optional<std::uint64_t> selection_length;
    std::optional<std::uint64_t> selection_offset;
    std::optional<std::uint64_t> target_id;
    std::string url;
    std::string value;
    std::string window_title;
    bool operator==(const FocusedFieldReply&) const = default;
};
constexpr auto record_fields(const FocusedFieldReply*) {
    using R = FocusedFieldReply;
    return std::tuple{field("app", &R::app),
                      field("aria_label", &R::aria_label),
                      field("axidentifier", &R::axidentifier),
                      field("browser_class", &R::browser_class),
                      field_left_out_when_empty("bundle_id", &R::bundle_id),
                      field("caret_above_body", &R::caret_above_body),
                      field_left_out_when_empty("caret_rect", &R::caret_rect),
                      field_left_out_when_empty("compose_header", &R::compose_header),
                      field("context", &R::context),
                      field_left_out_when_empty("elem_rect", &R::elem_rect),
                      field("field_label", &R::field_label),
                      field("frontmost_pid", &R::frontmost_pid),
                      field("keyboard_only", &R::keyboard_only),
                      field_left_out_when_empty("lines_are_blocks", &R::lines_are_blocks),
                      field("local_context", &R::local_context),
                      field("pid", &R::pid),
                      field("role", &R::role),
                      field("selected_text", &R::selected_text),
                      field("selection_length", &R::selection_length),
                      field("selection_offset", &R::selection_offset),
                      field_left_out_when_empty("target_id", &R::target_id),
                      field("url", &R::url),
                      field("value", &R::value),
                      field("window_title", &R::window_title)};
}

// The full read: the field, whether the capture leaves its window out, how
// long the accessibility read and the context's refinement took, and how
// the refinement went ("skipped", "cold", or the learned dictionary's
// freshness).
struct FieldReadReply : FocusedFieldReply {
    std::uint64_t ax_ms = 0;
    bool capture_excluded = false;
    std::uint64_t refine_ms = 0;
    std::string refine_state;
    bool operator==(const FieldReadReply&) const = default;
};
constexpr auto record_fields(const FieldReadReply*) {
    using R = FieldReadReply;
    return std::tuple_cat(record_fields(static_cast<const FocusedFieldReply*>(nullptr)),
                          std::tuple{field("ax_ms", &R::ax_ms), field("capture_excluded", &R::capture_excluded),
                                     field("refine_ms", &R::refine_ms), field("refine_state", &R::refine_state)});
}

// The quick read taken while a key is held: the field and whether the
// capture leaves its window out.
struct FieldReadFastReply : FocusedFieldReply {
    bool capture_excluded = false;
    bool operator==(const FieldReadFastReply&) const = default;
};
constexpr auto record_fields(const FieldReadFastReply*) {
    using R = FieldReadFastReply;
    return std::tuple_cat(record_fields(static_cast<const FocusedFieldReply*>(nullptr)),
                          std::tuple{field("capture_excluded", &R::capture_excluded)});
}

// POST /inline/focus and /inline/dictation-focus: the focused element's
// role as a read would promote it and its process; whether it is a
// password box; for a dictation, the token of the field its words go into
// (none when no field could be held). The light read names no application,
// subrole or program in front.
struct FocusInfoReply {
    std::string app;
    std::optional<std::string> dictation_target_token;
    std::int64_t frontmost_pid = 0;
    std::optional<bool> password;
    std::int32_t pid = 0;
    std::string role;
    std::string subrole;
    bool operator==(const FocusInfoReply&) const = default;
};
constexpr auto record_fields(const FocusInfoReply*) {
    using R = FocusInfoReply;
    return std::tuple{field("app", &R::app),           field("dictation_target_token", &R::dictation_target_token),
                      field("frontmost_pid", &R::frontmost_pid), field("password", &R::password),
                      field("pid", &R::pid),           field("role", &R::role),
                      field("subrole", &R::subrole)};
}

// POST /inline/focus-rich: the focused field described for the tutorial's
// snapshot (its program, role, text, labels and selection). A field that may
// not be read (a password field, no desktop to ask) is described by its role
// alone, with the program and process as far as they are known: the keys of
// the description are left out, not null.
struct FocusRichReply {
    std::optional<std::string> app;
    std::optional<std::string> aria_label;
    std::optional<std::string> axidentifier;
    std::optional<std::string> field_label;
    bool is_editor = false;
    std::optional<std::string> local_context;
    std::optional<std::int32_t> pid;
    std::string role;
    std::optional<std::string> selected_text;
    // In the description, null when not known.
    std::optional<std::optional<std::uint64_t>> selection_length;
    std::optional<std::optional<std::uint64_t>> selection_offset;
    std::optional<std::string> value;
    bool operator==(const FocusRichReply&) const = default;
};
constexpr auto record_fields(const FocusRichReply*) {
    using R = FocusRichReply;
    return std::tuple{field("app", &R::app),
                      field_left_out_when_empty("aria_label", &R::aria_label),
                      field_left_out_when_empty("axidentifier", &R::axidentifier),
                      field_left_out_when_empty("field_label", &R::field_label),
                      field("is_editor", &R::is_editor),
                      field_left_out_when_empty("local_context", &R::local_context),
                      field("pid", &R::pid),
                      field("role", &R::role),
                      field_left_out_when_empty("selected_text", &R::selected_text),
                      field_left_out_when_empty("selection_length", &R::selection_length),
                      field_left_out_when_empty("selection_offset", &R::selection_offset),
                      field_left_out_when_empty("value", &R::value)};
}

// POST /inline/recover-prompt: what the user typed on a canvas that has no
// text interface (empty when nothing could be recovered).
struct RecoveredPromptReply {
    std::string prompt;
    bool operator==(const RecoveredPromptReply&) const = default;
};
constexpr auto record_fields(const RecoveredPromptReply*) {
    return std::tuple{field("prompt", &RecoveredPromptReply::prompt)};
}

// POST /inline/wake-gmail: the probe ran, and what it found of the compose
// ("probed_empty", "woke_empty", "skipped_nonempty", "revealed_nonempty",
// "unknown").
struct GmailWokenReply {
    bool ok = false;
    std::string outcome;
    bool operator==(const GmailWokenReply&) const = default;
};
constexpr auto record_fields(const GmailWokenReply*) {
    using R = GmailWokenReply;
    return std::tuple{field("ok", &R::ok), field("outcome", &R::outcome)};
}

// POST /inline/expand-gmail-quote: whether the hidden quote was opened, and
// the compose's text just before (the draft's end, for the slice).
struct GmailQuoteExpandedReply {
    bool expanded = false;
    std::optional<std::string> pre_expand_text;
    bool operator==(const GmailQuoteExpandedReply&) const = default;
};
constexpr auto record_fields(const GmailQuoteExpandedReply*) {
    using R = GmailQuoteExpandedReply;
    return std::tuple{field("expanded", &R::expanded), field("pre_expand_text", &R::pre_expand_text)};
}

}  // namespace tarnwick::api

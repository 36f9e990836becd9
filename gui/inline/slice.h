// Which part of the focused field a rewrite replaces: the selection, the
// command after a terminal prompt, the draft above a quoted reply, the
// paragraph at the caret or the whole field; an inline command line typed
// into the field, and widening a paragraph to the top of the field. Pure
// functions of the field as the daemon read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gui/client/inline_calls.h"

namespace tarnwick::gui::inline_rewrite {

enum class SliceKind : std::uint8_t { Selection, Paragraph, Insert, Prompt, Whole, Draft };
// "selection", "paragraph", "insert", "prompt", "whole", "draft".
std::string_view slice_kind_name(SliceKind k);

struct RewriteSlice {
    std::string text;    // what is rewritten (may be empty)
    std::string before;  // field text before it
    std::string after;   // field text after it
    std::uint64_t caret_chars = 0;  // caret inside `text`, in characters
    std::uint64_t start_utf16 = 0;  // where `text` starts in the field value
    std::uint64_t len_utf16 = 0;
    SliceKind kind = SliceKind::Whole;
    bool operator==(const RewriteSlice&) const = default;
};

RewriteSlice whole_field_slice(const client::FocusedField& f);
// In edit mode on a mail body: the user's draft above the quoted message
// (never the quote), the caret at its end.
RewriteSlice mail_body_edit_slice(const client::FocusedField& f);
// The caret sits at (or next to) the end of the field's text.
bool caret_near_end(const client::FocusedField& f);
// An edit instruction that speaks of a highlighted selection.
bool mentions_selection(std::string_view instruction);
RewriteSlice choose_slice(const client::FocusedField& f);
// In Google Docs an insertion keeps only its position.
RewriteSlice docs_insert_slice(const client::FocusedField& f, RewriteSlice s);
// What the model rewrites when dictated text is routed into a rewrite: the
// field with the transcript put in at the caret (in place of the selected
// range), sliced around the end of the inserted text. The field itself is
// unchanged until delivery.
RewriteSlice dictated_text_slice(const client::FocusedField& f, std::string_view transcript);

// Cutting helpers (byte offsets on character boundaries).
// The characters of the first `n` bytes; none when `n` passes `bound`, so a
// caller with a character limit L asks with bound 4 L and counts nothing
// of a text that is surely too long.
std::optional<std::uint64_t> chars_within_limit(std::string_view text, std::size_t bound, std::size_t n);
// The text before `start` and the text from `end` on are both blank.
bool range_covers_text(std::string_view text, std::size_t start, std::size_t end);
// The first line feed at or after `at`, else the text's length.
std::size_t line_end(std::string_view text, std::size_t at);
// The first white-space character at or after `at`, else the text's length.
std::size_t word_end(std::string_view text, std::size_t at);
// Just after the last space of the longest prefix `a` and `b` share
// (compared by character): where a shell prompt both lines carry ends.
std::optional<std::size_t> shared_prompt_prefix(std::string_view a, std::string_view b);
// The characters before a UTF-16 offset (astral characters count 2 units);
// 0 unless `known` and the offset is not negative.
std::uint64_t chars_before_utf16(std::string_view text, bool known, std::int64_t utf16);
bool caret_line_is_blank(std::string_view value, std::size_t caret);
// The line feed before the first "--" line (trailing blanks ignored); 0 when
// it is the first line. Only lines whose line feed lies at or before `limit`
// are looked at: a caller that wants the signature above a boundary stops
// there instead of reading a long quoted thread to its end.
std::optional<std::size_t> find_signature_line(std::string_view value,
                                               std::size_t limit = std::string_view::npos);
// The value up to `cut` as a `Draft`; none when that part holds only white
// space and invisible characters.
std::optional<RewriteSlice> split_at_caret(std::string_view value, std::size_t cut);
// The paragraph (blank-line separated) around the caret, or an insertion on
// a blank caret line; none when the paragraph is all the text there is.
std::optional<RewriteSlice> paragraph_at_caret(const client::FocusedField& f);
// The run of non-blank lines that ends with the caret's line, at most 2000
// characters; none on a blank caret line.
std::optional<RewriteSlice> line_block_at_caret(const client::FocusedField& f);

// What an inline command in the field asks for, and where it applies.
struct CommandTarget {
    RewriteSlice slice;
    std::string instruction;
    std::string scope;  // "highlight", "draft" or "line"
};
std::optional<CommandTarget> resolve_command_target(const client::FocusedField& f, const RewriteSlice& slice);

// A paragraph with the user's text above it, widened to the field's top,
// and the hold status: -2 none, -1 an inline command with other text, 0..2
// a typed draft (1 when widened).
struct Widened {
    RewriteSlice slice;
    int hold = -2;
};
Widened widen_slice_to_top(const client::FocusedField& f, const RewriteSlice& slice, bool command_given);
// A mail body's whole draft up to the caret, trimmed, when the caret is
// inside it and that is not blank; otherwise `fallback`.
std::string mail_body_to_cursor(const client::FocusedField& f, const RewriteSlice& slice, std::string_view fallback);
// The instruction of the inline command in `text`, when the text holds more
// than the command; none otherwise.
std::optional<std::string> inline_command_with_body(std::string_view text);
int slice_hold(const client::FocusedField& f, const RewriteSlice& slice, bool command_given);

}  // namespace tarnwick::gui::inline_rewrite

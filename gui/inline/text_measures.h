// Small pure text functions of the inline rewrite: whether a text opens with
// an instruction to the assistant, character counts and cuts, where a quoted
// reply starts in a mail text, and the inline command line ("/tarnwick ..."
// or its short form "/t ...") a user types into a field.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "gui/rewrite/text.h"

namespace tarnwick::gui::inline_rewrite {

// The text measures the model side keeps (instruction openers, character
// counts and cuts, loose prefix matches), shared rather than repeated.
using rewrite::count_utf8_chars;
using rewrite::looks_like_instruction;
using rewrite::match_prefix_loose;
using rewrite::truncate_chars_with_marker;
// Empty after trimming Unicode white space.
bool is_blank(std::string_view text);
// `part` occurs in `text`.
bool contains_text(std::string_view text, std::string_view part);

// Where the draft of a mail text ends and its quoted part begins.
struct QuotedReplySplit {
    std::size_t draft_end = 0;    // first line break of the separating blank line
    std::size_t quote_start = 0;  // just after its second line break
};
std::optional<QuotedReplySplit> find_quoted_reply(std::string_view text);

// A leading "/tarnwick" or "/t" (ASCII case-insensitive, followed by the end,
// white space or one of "!,.:?"): the rest after one such mark, trimmed, and
// true; otherwise the text unchanged and false. Callers trim first.
struct CommandPrefix {
    std::string instruction;
    bool found = false;
};
CommandPrefix parse_command_prefix(std::string_view text);

// The last inline command line of a text: it starts at the text's start or
// after white space, runs to the line's end, and has a non-empty
// instruction. With `stop_at_quote`, only the draft above a quoted reply is
// searched.
struct InlineCommand {
    std::size_t start = 0;  // the "/"
    std::size_t end = 0;    // end of the command line, trailing white space left out
    std::string instruction;
};
std::optional<InlineCommand> split_inline_command(std::string_view text, bool stop_at_quote);
// The instruction of the last inline command line of a draft; none when
// there is none or the text before and after that line is blank.
std::optional<std::string> split_instruction_in_draft(std::string_view draft);

// Runs of white space become one space; the ends are trimmed.
std::string collapse_whitespace(std::string_view text);

}  // namespace tarnwick::gui::inline_rewrite

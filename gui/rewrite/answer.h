// Turning the model's final text into the text for the field: the optional
// KEEP / KEEP ABOVE / REWRITE marker of its first line, targeted edit blocks
// applied to the draft, the clean-up of wrapping quotes, blank-line runs and
// reply prefaces, and placing the written text beside what the user typed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "gui/rewrite/records.h"

namespace tarnwick::gui::rewrite {

enum class AnswerMarker : std::uint8_t { unmarked, keep, keep_above, rewrite };
std::string_view answer_marker_name(AnswerMarker m);

struct MarkedAnswer {
    AnswerMarker marker = AnswerMarker::unmarked;
    std::string answer;
};
MarkedAnswer split_answer_marker(std::string_view final_text);

struct EditBlock {
    std::string original, replacement;
    bool operator==(const EditBlock&) const = default;
};
// The failure texts are plain messages ("unterminated replace block", ...).
std::expected<std::vector<EditBlock>, std::string> parse_edit_blocks(std::string_view answer);
std::expected<std::string, std::string> apply_edit_blocks(std::string draft, const std::vector<EditBlock>& blocks);

// Where an inline command line stands in a text: [start, end) in bytes.
using CommandFinder = std::function<std::optional<std::pair<std::size_t, std::size_t>>(std::string_view)>;

// The written text beside the typed text, or none when it goes alone.
std::optional<std::string> place_beside_draft(std::string_view field_text, std::string_view written,
                                              AnswerMarker marker, const std::optional<MarkerForm>& form,
                                              const CommandFinder& find_command);

// Trim, wrapping quote characters off, trailing spaces off each line, one
// blank line at most between paragraphs.
std::string normalize_answer(std::string_view extracted);
// A first line announcing the reply ("Here's the reply:") goes, when more
// follows it.
std::string strip_answer_preface(std::string_view normalized);

// Whether the model's written text can be taken as the rewrite of the
// slice it was shown, and why not. An answer that repeats the prompt's own
// sections is an echo; a plain rewrite of a draft (no instruction, no
// command, no insertion, no text kept beside it) that runs to many times
// the draft's length is something else. Instructions, commands, empty
// fields and short drafts may grow freely.
struct PlausibilityInput {
    std::string_view slice_text;  // what the prompt marked as the text to rewrite
    std::string_view written;     // the model's text after clean-up
    TargetKind kind = TargetKind::whole;
    AnswerMarker marker = AnswerMarker::unmarked;
    bool tarn_mode = false;
    bool edit_instruction = false;
};
std::optional<std::string> implausible_answer(const PlausibilityInput& in);
// The draft length from which the length rule applies, and the growth it
// allows: max(kGrowthFactor x the draft, the draft + kGrowthSlack).
inline constexpr std::size_t kPlausibleMinDraft = 40, kGrowthFactor = 5, kGrowthSlack = 600;

inline constexpr std::string_view kNotARewrite =
    "the model's answer does not read as a rewrite of the text, so the field was left as it was";
inline constexpr std::string_view kEditBlocksFailed = "the edit didn't apply cleanly — try sending it again";
inline constexpr std::string_view kNoModelText =
    "model returned no text — possibly stuck in tool loop or tool budget exhausted";

}  // namespace tarnwick::gui::rewrite

// The text tests that decide whether a captured text is a send of a
// generated output: compose-box chrome, previews, fragments, greetings, and
// cutting the sent message out of a larger captured window. Pure functions;
// two-text operations take the output first and the candidate sent text
// second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarnwick::send_text {

// Distinct lower-cased words (alphanumeric runs) of a text's first 8,000
// bytes, at most 4,096 of them.
using Fingerprint = std::unordered_set<std::string>;
Fingerprint text_fingerprint(std::string_view text);
// Share of `output`'s words found in `window` (0 when the output has none).
double fingerprint_containment(const Fingerprint& output, const Fingerprint& window);

// Slices of `text` of `window` characters, consecutive ones sharing
// `overlap` characters; the whole text when it fits.
std::vector<std::string_view> char_windows(std::string_view text, std::size_t window, std::size_t overlap);

// Lower-cased (full mapping), split at white space, joined by single spaces.
std::string normalize_words(std::string_view text);

// Share (0..1) of the output's wording found again in `texts`: for outputs
// under 80 characters 1.0 when some text contains it (lower-cased, spaces
// collapsed) else 0.0; for longer ones the best share of its distinct words
// found in one window of a text. None when there is nothing to compare (no
// text, blank output).
std::optional<double> word_overlap_score(std::string_view output, std::span<const std::string> texts);

// Whether `phrase` occurs in `text` as a whole-word run after both are folded
// for comparison (typographic quotes and dashes made ASCII, white space
// collapsed). Letter case must match.
bool contains_as_phrase(std::string_view text, std::string_view phrase);

// `text` without its first `n` characters.
std::string chars_to_string(std::string_view text, std::size_t n);

// Message surface: the domain without invisible marks and leading "www.",
// else the application, lower-cased.
std::string surface_key(std::string_view app, std::string_view domain);
// Zero-width, direction and byte-order marks removed, then trimmed.
std::string strip_invisible_chars(std::string_view text);

// Non-alphanumeric characters cut off both ends, lower-cased.
std::string normalize_word(std::string_view token);
std::unordered_set<std::string> normalized_word_set(const std::vector<std::string_view>& tokens);

// "preview" (a cut-off beginning of the output), "flat" (the whole output,
// an ellipsis at most added), or none.
std::optional<std::string_view> is_truncated_preview_of(std::string_view output, std::string_view sent);
bool looks_like_compose_chrome(std::string_view text);
// Whom the first line greets ("Hi Lena," gives "lena").
std::vector<std::string> greeted_names(std::string_view text);
bool is_word_cutting_fragment(std::string_view output, std::string_view sent);
bool ends_with_output_tail(std::string_view output, std::string_view sent);
// Chrome, a word-cutting fragment, or a greeting of other people.
bool is_unrelated_send(std::string_view output, std::string_view sent);
// The full test that a candidate cannot be a sending of the output.
bool is_not_send_of_output(std::string_view output, std::string_view sent);
// The weaker test for a text the user wrote in place of the output:
// compose-box chrome, a word-cutting fragment, or not one word in common.
bool shares_no_words(std::string_view output, std::string_view sent);

// A captured head cut at a capture limit (400, or 4,000 and more
// characters) while the send was longer.
bool is_capture_truncated(std::string_view text, std::int64_t expected_chars);
// The output greets nobody, or somebody the text names.
bool greeting_matches(std::string_view output, std::string_view text);

struct Window {
    std::string_view text;
    double score = 0.0;
};
Window best_output_window(std::string_view output, std::string_view page_text);
std::string_view narrow_to_output_lines(std::string_view window, std::string_view output);
std::string_view cut_to_output_span(std::string_view text, std::string_view output, bool to_closing_words);
std::string strip_line_chrome(std::string_view line);
std::string strip_you_prefix_and_trailing_fragment(std::string_view text);
std::string clean_captured_message(std::string_view text);
// The field text (trimmed), then the message cut out of the page text.
std::vector<std::string> sent_text_candidates(std::string_view field_text, const std::optional<std::string>& page_text,
                                              std::string_view output);

// Tier label and head text of a send event's head ("[self_line] text").
struct Head {
    std::optional<std::string> label;
    std::string_view text;
};
Head split_head(std::string_view delta_head);

}  // namespace tarnwick::send_text

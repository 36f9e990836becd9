// How a style rule's own wording is read: whom a rule is scoped to, long
// quoted examples taken out of a rule, the comparison keys of rule texts,
// the check that a machine-checkable form is borne out by the rule's words,
// and the gate that keeps non-instructions away from rule classification.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/writing/style_learn_checks.h"

namespace tarnwick::style_learn {

// Whether `text` begins with `marker` (lower case) once the text's letters are
// lower-cased; on success, the number of bytes of `text` the match covered.
std::optional<std::size_t> starts_with_folded(std::string_view text, std::string_view marker);

// The name of the person a rule is scoped to ("When messaging Jane Doe, ...").
std::optional<std::string> scope_target(std::string_view rule);
// A rule scoped to a person or carrying a quoted example over 140 characters.
bool rule_is_specific(std::string_view rule);

// Lower-cased, white-space runs made one space, trimmed.
std::string normalize_text(std::string_view text);

// The rule without its longest quoted span when that span holds more than
// 140 characters; otherwise unchanged.
std::string strip_long_example(std::string_view rule);
// `text` without the quoted span [open, close) (byte offsets of the opening
// mark and just past the closing mark) and the lead-in that introduces it.
std::string cut_example(std::string_view text, std::size_t open, std::size_t close);

// ---- wording checks ----

// Lower-cased words of letters and digits; apostrophes dropped, everything
// else separates words.
std::vector<std::string> rule_words(std::string_view text);
// Every position where `run` occurs word for word in `words`, in order.
std::vector<std::size_t> find_word_runs(const std::vector<std::string>& words,
                                        const std::vector<std::string>& run);
bool is_negation_word(std::string_view word);
// Whether the words just before position `pos` negate what stands there.
bool negated_before(const std::vector<std::string>& words, std::size_t pos);
// A cue phrase is one or two words.
using CuePhrase = std::vector<std::string_view>;
bool has_negated_cue(const std::vector<std::string>& words, const std::vector<CuePhrase>& cues);
// Whether the rule's own words support the machine-checkable form `spec`.
bool spec_fits_text(const Spec& spec, std::string_view rule);

}  // namespace tarnwick::style_learn

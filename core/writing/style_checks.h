// Small pure text tests the inline rewrite and its learning steps use on the
// user's writing: does a text break one machine-checkable style rule, does an
// instruction state a standing preference or only this one situation, and
// under which scope keys are learned rules filed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/writing/style_learn_checks.h"

namespace tarnwick::style {

// Opening words that make a first line a greeting (English and Swedish).
std::span<const std::string_view> greeting_words();
// Opening words that make a short closing line a sign-off.
std::span<const std::string_view> signoff_words();

// True when the first run of letters, digits and "/" of `text`, lower-cased,
// is one of `words` (lower-case). A text without such a run matches nothing.
bool first_word_in(std::string_view text, std::span<const std::string_view> words);

// True when `text` breaks the rule; a text of only white space breaks none.
bool violates_spec(const Spec& spec, std::string_view text);

// True when the instruction asks for something lasting ("from now on",
// "I prefer", ...), found anywhere in the lower-cased text.
bool has_standing_rule_phrase(std::string_view instruction);

// True when the instruction is about this one message: it relays content,
// states where the writer is or what they will do, holds a link, or names at
// least two people or places inside a sentence.
bool is_situational_instruction(std::string_view instruction);

// The keys a learned rule is filed under for a surface label and an
// application: each non-blank one normalised (trimmed, lower-cased, without a
// leading "www."), label first. The two are not de-duplicated.
std::vector<std::string> scope_keys(std::string_view surface_label, std::string_view app);

}  // namespace tarnwick::style

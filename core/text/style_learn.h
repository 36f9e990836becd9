// Small text operations on learned writing rules: the equality key of a
// rule text, and cutting one quoted example (with its "e.g." lead-in) out
// of a rule. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::style_learn {

// Lower-cased, words split at white space and joined by single spaces.
std::string tokenize_words(std::string_view text);

// The rule without the quoted example between byte offsets `start` (its
// opening mark) and `end` (just after its closing mark); a lead-in ("e.g.",
// "for example", "t.ex.", "till exempel") less than 25 characters before
// the quote goes with it. May be empty.
std::string example_spans(std::string_view rule, std::size_t start, std::size_t end);

}  // namespace tarnwick::style_learn

// The one-time sweep that strips from stored learned rules the quoted
// examples the system itself wrote (text of a stored inline output), so a
// rule never teaches the model its own words as the user's. Marked done in
// `meta` once it completes. Blocking.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::style {

inline constexpr std::string_view kExampleSweepKey = "learned_examples_sweep_v1";

struct QuotedSpan {
    std::size_t start = 0;  // byte offset of the opening mark
    std::size_t end = 0;    // just after the closing mark
    std::size_t inner_chars = 0;
};

// The longest span between two quote marks (straight or curly, all alike);
// ties keep the earliest.
std::optional<QuotedSpan> longest_quoted_span(std::string_view rule);
// The lower-cased first 24 characters inside the first quotation.
std::optional<std::string> example_probe(std::string_view rule);
// The rule without its longest quotation (of 20+ characters) when `output`
// contains it; else the rule unchanged.
std::string strip_if_authored(std::string_view rule, std::string_view output);

// Nothing when the sweep already ran; else the number of rules rewritten.
Result<std::optional<std::size_t>> strip_authored_examples(db::Db& db, std::int64_t now);

}  // namespace tarnwick::style

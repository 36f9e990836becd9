// Reading the model's answer when learned style rules are cleaned of any
// choice of output language: which rules of a batch to keep, reword or
// retire. The reply must be exactly the JSON that was asked for; anything
// else fails the batch and no rule changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::style {

struct LanguageFix {
    enum class Kind { keep, rewrite, retire } kind = Kind::keep;
    std::string text;  // the new wording of a rewrite
    bool operator==(const LanguageFix&) const = default;
};

// One fix per rule of the batch, in batch order. The reply is
// {"changes": [{"rule": n, "rewritten": text}, ...]} (or the same as
// arrays), code fences allowed around it; rules are numbered from 1.
Result<std::vector<LanguageFix>> parse_language_cleanup_reply(std::string_view reply,
                                                              const std::vector<std::string>& rules);

}  // namespace tarnwick::style

// The conflict check over an ordered list of rule texts of one surface:
// one model call proposes pairs that contradict or duplicate each other,
// a second, protective call must confirm each pair (by failing to write a
// message that satisfies both), and only confirmed pairs come back. A
// rejected model is retried once on the fallback model. Blocking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::llm {
class LlmProvider;
}

namespace tarnwick::style {

enum class ConflictKind { Contradiction, Duplicate };
std::string_view conflict_kind_name(ConflictKind k);

struct Conflict {
    std::size_t a = 0;  // the smaller index
    std::size_t b = 0;
    ConflictKind kind = ConflictKind::Contradiction;
    std::string why;
    bool operator==(const Conflict&) const = default;
};

std::string conflict_prompt(std::string_view surface, const std::vector<std::string>& rules);
Result<std::vector<Conflict>> parse_conflicts_reply(std::string_view reply, std::size_t n_rules);
std::string verification_prompt(std::string_view surface, const std::vector<std::string>& rules,
                                const std::vector<Conflict>& found);
Result<std::vector<Conflict>> parse_verification_reply(std::string_view reply, std::vector<Conflict> found);

Result<std::vector<Conflict>> check_conflicts(const llm::LlmProvider& provider, std::string_view model,
                                              std::string_view surface, const std::vector<std::string>& rules);
Result<std::vector<Conflict>> conflict_check_with_fallback(const llm::LlmProvider& provider, std::string_view model,
                                                           std::string_view fallback, std::string_view surface,
                                                           const std::vector<std::string>& rules);

}  // namespace tarnwick::style

// The stated-rules classifier: the prompts that ask a language model
// whether a text the user addressed to the writing assistant holds a
// durable writing preference, the strict reading of its reply, the model
// call with its fallback model, and the small helpers around it (scope
// phrases, episodes of repeated instructions, unreadable-reply strikes,
// origin ids). Model calls block; callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace tarnwick::llm {
class LlmProvider;
}

namespace tarnwick::style {

inline constexpr std::string_view kManagedClassifierModel = "gpt-5.6-luna";

struct ClassifiedRule {
    std::string kind;
    std::string scope;
    std::string bullet;
    std::optional<std::string> check;
    std::optional<std::string> arg;
    bool operator==(const ClassifiedRule&) const = default;
};

struct ClassifyReply {
    std::vector<ClassifiedRule> rules;
    std::vector<std::uint64_t> restates_prior;
    std::vector<std::string> restates_rule;
};

std::string classify_prompt(std::string_view surface, std::string_view instruction);
std::string classify_prompt_with_history(std::string_view surface, std::string_view instruction,
                                         const std::vector<std::string>& earlier,
                                         const std::vector<std::string>& active_rules);
std::string repeat_hearing_prompt(std::string_view surface, std::string_view instruction, std::uint64_t episodes);

// Strict: one JSON value after fence stripping; at most two rules with a
// non-blank bullet are kept.
Result<ClassifyReply> parse_classify_reply(std::string_view reply);
Result<std::vector<ClassifiedRule>> parse_classified_rules(std::string_view reply);
// One ASCII letter after trimming: its place in the alphabet.
std::optional<std::size_t> rule_letter_index(std::string_view text);

// The user's own words widen the scope to every surface.
bool is_cross_surface_instruction(std::string_view text);

struct InstructionOccurrence {
    std::optional<std::string> succession_key;
    std::int64_t created_at = 0;
};
// Separate episodes among `own` and `others` (same chain of rewrites, or
// within 30 minutes when either has no chain); at least 1.
std::uint64_t count_episodes(const InstructionOccurrence& own, const std::vector<InstructionOccurrence>& others);

// 24 hex digits of the SHA-256 of the text's normalised words.
std::string text_origin_id(std::string_view text);

// Unreadable classifier replies per origin, in memory for one daemon run.
class StrikeMap {
public:
    // The origin's count after this strike (1..255); a map of more than
    // 256 origins is emptied first.
    std::uint8_t record(const std::string& origin_id);

private:
    Mutex lock_;
    std::map<std::string, std::uint8_t> counts_ GUARDED_BY(lock_);
};

// The provider rejected the model (error text with its causes).
bool is_model_rejected(const Error& e);
// One classifier completion: streamed with effort "low" and 1500 tokens for
// "gpt-5" models, plain with 350 otherwise.
Result<std::string> call_classifier(const llm::LlmProvider& provider, std::string_view model, std::string_view prompt);
// As call_classifier, once more on `fallback` when the model is rejected.
Result<std::string> classify_with_fallback(const llm::LlmProvider& provider, std::string_view model,
                                           std::string_view fallback, std::string_view prompt);
// A plain or streamed completion by the model-name rule.
Result<std::string> complete_by_model(const llm::LlmProvider& provider, std::string_view model,
                                      std::string_view prompt, std::uint32_t plain_limit,
                                      std::uint32_t streamed_limit);

}  // namespace tarnwick::style

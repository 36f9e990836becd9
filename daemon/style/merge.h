// Writing the stated tier: one rule the user gave explicitly, merged into
// the rules already stored for its surface (refusing deleted restatements,
// refreshing repeats, letting a fuller restatement replace the rule it
// extends, one rule per machine check, at most 12 active rules a surface),
// and the comparison of rule texts that the other tiers share.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::style {

inline constexpr std::size_t kSurfaceLimit = 200;
inline constexpr std::size_t kRuleTextLimit = 600;
inline constexpr std::int64_t kStatedCap = 12;

struct StatedRuleInput {
    std::string surface;
    std::string kind;
    std::string bullet;
    std::string origin;  // "settings" and "chat" count as the user stating it directly
    std::string origin_id;
    std::optional<std::string> spec;
};

// Distinct words of Unicode letters and digits of the lower-cased text.
std::set<std::string> word_set(std::string_view text);
// Whether the word set holds a negating word.
bool has_negation(const std::set<std::string>& words);
// The words made only of ASCII digits.
std::set<std::string> digit_words(const std::set<std::string>& words);
double jaccard(const std::set<std::string>& a, const std::set<std::string>& b);

// Same rule in other words: equal once normalised, or word sets at least
// half shared with negation on both sides or neither. Symmetric.
bool is_near_duplicate_rule(std::string_view a, std::string_view b);

// The key under which two checks enforce the same thing: "ban_phrase:" and
// the lower-cased phrase, or the check's name; none for text that is not a
// tagged JSON object.
std::optional<std::string> spec_check_key(std::string_view spec_text);

// The rule texts the user deleted on `surface` or on "all surfaces",
// newest first.
Result<std::vector<std::string>> list_deleted_bullets(db::Connection& c, std::string_view surface);

// True when a new row was stored; false for empty input, a refusal or a
// refreshed existing rule. Nests in a caller's transaction as a savepoint.
Result<bool> merge_stated_rule(db::Connection& c, const StatedRuleInput& input, std::int64_t now);

}  // namespace tarnwick::style

// The machine-made tiers of the style notes: rules mined from the user's
// edits ("learned", at most 8 a surface, corroborated when found again,
// evicted when weak, aged out when not found again) and the descriptions of
// how the user writes ("observed", replaced as a whole).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::style {

inline constexpr std::int64_t kLearnedCap = 8;
inline constexpr double kLearnedSimilarity = 0.7;
inline constexpr std::int64_t kSettlingSeconds = 259200;
inline constexpr std::int64_t kAgeingAllowancePerVote = 2592000;
inline constexpr std::int64_t kAgeingAllowanceMax = 10368000;

// One analytics event, sent by the caller after the write has committed.
struct StyleEvent {
    std::string name;
    std::vector<std::pair<std::string, std::string>> properties;
};

struct LearnedMergeCounts {
    std::uint64_t inserted = 0;
    std::uint64_t corroborated = 0;
    std::uint64_t evicted = 0;
    std::uint64_t dropped = 0;
    // The events of this merge, in order (aged out, evicted, corroborated).
    std::vector<StyleEvent> events;
};

struct NoteIn {
    std::string surface;
    std::string bullet;
    std::optional<std::int64_t> updated_at;
};

struct AgedOutRule {
    std::string surface;
    std::string bullet;  // first 60 characters
    std::int64_t corroborations = 0;
    std::int64_t age_days = 0;
};

// "1", "2", "3-4", "5-9" or "10+".
std::string corroboration_bucket(std::int64_t count);

// Adds newly mined rule texts to the learned tier of `surface`.
Result<LearnedMergeCounts> merge_learned_rules(db::Connection& c, std::string_view surface,
                                               const std::vector<std::string>& bullets, std::int64_t now);

// Replaces the "learned" or "observed" tier of one surface (or of all) by
// `notes`, keeping the votes of rules whose text comes back. Returns the
// events to send after the commit.
Result<std::vector<StyleEvent>> replace_learned_notes(db::Connection& c, std::string_view tier,
                                                      std::optional<std::string_view> surface,
                                                      const std::vector<NoteIn>& notes, std::int64_t now);

// Deletes learned rules not renewed within 30 days a vote (at most 120 days)
// on every surface. Opens no transaction.
Result<std::vector<AgedOutRule>> age_out_learned_notes(db::Connection& c, std::int64_t now);
// Logs each aged-out rule and returns its "style_rule_evicted" event.
std::vector<StyleEvent> report_aged_out_notes(const std::vector<AgedOutRule>& rules);

}  // namespace tarnwick::style

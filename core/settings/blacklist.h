// Capture blacklist rules: the record, the built-in general blacklist, the
// cleaning of the user's rules on every settings load and the intake of
// submitted rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarnwick::blacklist {

// One capture exclusion. Kinds understood by the capture filter: "domain",
// "app", "url_contains", "url_path", "title_contains"; any other kind is kept
// but matches nothing.
struct BlacklistRule {
    std::string kind;
    std::string pattern;
    bool operator==(const blacklist::BlacklistRule&) const = default;
};


// Generation of the built-in rules that a cleaned user list is cleaned for.
inline constexpr std::uint32_t CURRENT_BUILTIN_RULES_VERSION = 1;

struct GeneralBlacklist {
    std::vector<blacklist::BlacklistRule> rules;        // every rule, in text order
    std::vector<blacklist::BlacklistRule> other_rules;  // url_contains, url_path, title_contains
    std::unordered_set<std::string> domains; // lower-cased domain patterns
    std::unordered_set<std::string> apps;    // lower-cased app patterns

    // True when `rules` holds a rule equal to `rule` byte for byte.
    bool is_builtin(const blacklist::BlacklistRule& rule) const;
};

// The text compiled into the program (CR LF line ends).
extern const std::string_view GENERAL_BLACKLIST_TEXT;

// One line of the general blacklist text, or nothing for blanks and comments.
std::optional<blacklist::BlacklistRule> parse_general_line(std::string_view line);
GeneralBlacklist build_general_blacklist(std::string_view text);
GeneralBlacklist build_general_blacklist();
// The process-wide list, built once on first use.
const GeneralBlacklist& general_blacklist();

// Canonical form of a rule, or nothing when its pattern normalises to empty.
std::optional<blacklist::BlacklistRule> normalize_blacklist_rule(const blacklist::BlacklistRule& rule);
// Bare lower-case host of a domain pattern or address (may be empty).
std::string normalize_domain(std::string_view text);

// Drops rules that are built in (and, for lists from before the built-in
// rules, the old default rules); keeps every other rule in order.
std::vector<blacklist::BlacklistRule> clean_user_rules(const std::vector<blacklist::BlacklistRule>& rules,
                                            std::uint32_t builtin_rules_version);

// Copy of the built-in rules for the settings view.
std::vector<blacklist::BlacklistRule> builtin_rules();

struct SplitRules {
    std::vector<blacklist::BlacklistRule> kept;
    std::vector<blacklist::BlacklistRule> already_builtin;
};
// Normalises submitted rules, removes repeats (kind + lower-cased pattern,
// first wins) and sets aside those already built in.
SplitRules split_user_rules(const std::vector<blacklist::BlacklistRule>& submitted);

// Bounds of the user's own list: beyond them the whole submission is refused
// with the returned message, so the settings file cannot be made to grow
// without limit.
inline constexpr std::size_t kMaxUserRules = 1000;
inline constexpr std::size_t kMaxRulePatternBytes = 512;
std::optional<std::string> user_rules_beyond_bounds(const std::vector<blacklist::BlacklistRule>& submitted);

}  // namespace tarnwick::blacklist

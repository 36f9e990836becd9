// Secret and personal-data redaction.
//
// Masks passwords and tokens written as key and value, command-line secret
// flags, Authorization headers, access keys of known issuers, private-key
// blocks, credentials and sensitive parameters in URLs, webhook URLs, payment
// card numbers (Luhn-checked), US social security numbers, IBANs and card
// security codes. Each masked span becomes a fixed marker in square brackets
// ("[redacted]" after a kept label, "[redacted secret]", ...). No rule matches
// a marker again, so redacting redacted text changes nothing.
//
// A Redactor is built once and only read afterwards; it is safe to share
// between threads. None of the operations fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/regex.h"

namespace tarnwick::redact {

struct KeyPattern {
    const char* label;  // the issuer of the key format; never shown
    const char* pattern;
};

// Per-match test of a rule: a match for which it returns false stays as it is.
using RuleCheck = bool (*)(const Regex& re, const RegexMatch& m, std::string_view text);

// Stretches [start, end) of a text, in order and apart, around the places a
// rule's matches hang from; every match lies inside one of them.
using AnchorWindows = std::vector<std::pair<size_t, size_t>> (*)(std::string_view text);

// Offsets of a text, in increasing order, where a rule's match may begin;
// every match begins at one of them.
using MatchStarts = std::vector<size_t> (*)(std::string_view text);

struct RedactionRule {
    Regex pattern;
    std::string replacement;  // "${name}" inserts a named group; all else literal
    RuleCheck check = nullptr;
    // Signs of a text (bits of a one-pass scan made once per text, see
    // redact.cpp) the rule cannot match without: one of `needs` and, when
    // set, one of `also`. Zero means the rule runs on every text.
    std::uint64_t needs = 0;
    std::uint64_t also = 0;
    // Every match lies inside one run of key text: the pattern is run over
    // those runs only.
    bool in_key_runs = false;
    // Where set, the pattern runs only inside these stretches, unless the
    // text holds one of the signs of `windows_miss` (characters the
    // stretches are not drawn around, such as digits of other scripts).
    AnchorWindows windows = nullptr;
    std::uint64_t windows_miss = 0;
    // Where set, the pattern is tried only at these places (compiled
    // anchored as `at_starts`), unless the text holds one of the signs of
    // `starts_miss` (characters the places are not found by).
    MatchStarts starts = nullptr;
    std::uint64_t starts_miss = 0;
    std::optional<Regex> at_starts;
    // Matches that fail `check` whenever their run of key text holds no
    // ASCII digit: such runs are not searched.
    bool runs_need_digit = false;
    // Set when the pattern starts with a chain of "word" + separator segments
    // before its keyword: the same pattern compiled anchored, used for the
    // chain-skipping search (see redact.cpp).
    std::optional<Regex> anchored;
    // For the private-key rule: the pattern without its "up to the END line"
    // branch, used where no END line follows (see redact.cpp).
    std::optional<Regex> without_end;
};

class Redactor {
public:
    // With `enabled` false this is disabled().
    static Redactor create(bool enabled);
    // Settings that mask nothing.
    static Redactor disabled();
    // The process's one copy of create(true) (or of disabled()), built on
    // first use: compiling the rules is a good part of a start, and each copy
    // holds its compiled patterns, so every user shares this one.
    static const std::shared_ptr<const Redactor>& shared(bool enabled);

    bool enabled() const { return enabled_; }
    const std::vector<RedactionRule>& rules() const { return rules_; }
    const Regex& card_candidates() const { return card_candidates_; }
    const Regex& url_query_keys() const { return url_query_keys_; }
    // Card numbers written in groups of digits separated by dots.
    const Regex& card_dotted() const { return card_dotted_; }

private:
    Redactor() = default;
    std::vector<RedactionRule> rules_;
    Regex card_candidates_;
    Regex url_query_keys_;
    Regex card_dotted_;
    bool enabled_ = false;
};

std::string redact_text(const Redactor& r, std::string_view text);
// The same masking with every rule run over the whole text, whatever the
// signs of the text say: slower, and the reference redact_text must equal.
std::string redact_text_unsieved(const Redactor& r, std::string_view text);
// The first `max_chars` characters of the masked text, for a caller that
// keeps only a head of a long text: the masking runs over the head and a
// margin past it wide enough for any secret's label and value (a private
// key's block included), and the cut is taken after it, so a cut can never
// split a secret from the label or the rest of its value that tells it.
// `cards_only`: only card numbers masked (redact_cards).
inline constexpr std::size_t kCutMarginChars = 8192;
std::string redact_head(const Redactor& r, std::string_view text, std::size_t max_chars, bool cards_only = false);
// For fields that hold one URL: masks the password of the user information and
// the values of sensitive query parameters.
std::string redact_url(const Redactor& r, std::string_view url);
// Only the card numbers (Luhn-checked, plain or dotted groups) masked as
// "[redacted card]", whatever the redaction switch says.
std::string redact_cards(const Redactor& r, std::string_view text);
// Rewrites every string value (never member names) in place; true when any changed.
bool redact_json(const Redactor& r, nlohmann::json& value);
// True when the text holds an access-key shape; independent of any Redactor.
bool contains_key_shape(std::string_view text);

// Pattern builders, exposed for the key-shape test and for tests.
std::string word_bounded_alternation(const KeyPattern* rows, size_t count);
std::vector<std::string> provider_key_set();
// Rewrites the pattern dialect used in the tables (an ASCII-only word
// boundary written "(?-u:\b)", "\z", "$" as end of text) into the engine's.
std::string to_engine_pattern(std::string_view pattern);

}  // namespace tarnwick::redact

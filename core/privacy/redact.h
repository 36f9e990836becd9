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
// A cheap test of the whole text: false means the rule cannot match there,
// so its pattern is not run at all.
using RulePrefilter = bool (*)(std::string_view text);

struct RedactionRule {
    Regex pattern;
    std::string replacement;  // "${name}" inserts a named group; all else literal
    RuleCheck check = nullptr;
    RulePrefilter prefilter = nullptr;
    // Features of the input text the rule cannot match without (bits of a
    // one-pass scan made once per text; masking never creates them).
    std::uint32_t needs = 0;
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
// For fields that hold one URL: masks the password of the user information and
// the values of sensitive query parameters.
std::string redact_url(const Redactor& r, std::string_view url);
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

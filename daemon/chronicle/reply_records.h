// The records the chronicle passes ask the model for, and their readers.
//
// A reader takes the text of one reply and reads exactly one JSON value
// from it: a record in its object form (fields by name, any other key
// skipped, a field given twice refused) or its array form (fields by
// position). Absent fields take their defaults. Any failure returns the
// reader's error, naming what was wrong and the line and column where it
// was found; no partial record is ever returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::chronicle {

struct ExtractedEntity {
    std::string name;
    std::string type;
    std::vector<std::string> aliases;
    std::vector<std::string> related;
};
struct ExtractedFlag {
    std::string text;
    std::string kind;
    std::optional<std::uint64_t> source;
};
// Entities and flags seen in one hour of snapshots.
struct WikiExtraction {
    std::vector<ExtractedEntity> entities;
    std::vector<ExtractedFlag> flags;
};

struct WikiClaimDraft {
    std::string text;
    std::vector<std::int64_t> evidence;
    std::string subject, basis, worth;
};
// One wiki page rewritten as claims with a summary.
struct WikiClaimsDraft {
    std::string summary;
    std::vector<WikiClaimDraft> claims;
};

struct TimeProjectMerge {
    std::string from, into;
};
// The curation of the time tracker's project list.
struct TimeProjectVerdict {
    std::vector<TimeProjectMerge> merges;
    std::vector<std::string> retire;
};

struct SuggestedTimeRule {
    std::string project;
    std::optional<std::string> app, domain, title_contains;
    bool operator==(const SuggestedTimeRule&) const = default;
};
// New time-tracking rules suggested for an hour.
struct TimeRuleExtraction {
    std::vector<SuggestedTimeRule> rules;
};

Result<WikiExtraction> parse_extraction_reply(std::string_view text);
Result<WikiClaimsDraft> parse_claims_reply(std::string_view text);
Result<TimeProjectVerdict> parse_time_project_merges(std::string_view text);
Result<TimeRuleExtraction> parse_time_rule_suggestions(std::string_view text);

// What the passes do with a model's reply before reading it: white space
// and a code fence around it removed; when that does not read, the span from
// its first "{" to the last "}" is read instead. The error is the second
// read's (or the first's when there is no such span).
template <class T>
Result<T> read_model_reply(std::string_view reply, Result<T> (*reader)(std::string_view));

std::string_view strip_reply_fence(std::string_view reply);
std::optional<std::string_view> reply_brace_span(std::string_view cleaned);

template <class T>
Result<T> read_model_reply(std::string_view reply, Result<T> (*reader)(std::string_view)) {
    const std::string_view cleaned = strip_reply_fence(reply);
    auto first = reader(cleaned);
    if (first) return first;
    if (auto span = reply_brace_span(cleaned)) return reader(*span);
    return first;
}

}  // namespace tarnwick::chronicle

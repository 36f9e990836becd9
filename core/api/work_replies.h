// Reply records of the work routes (the facts known of the user's work, the
// state of the work-pattern analysis) and
// of the diagnostics' system prompts as C++ types the daemon writes and the
// program reads through one field list (core/api/typed_record.h);
// replies::work_facts(), replies::work_patterns() and
// replies::system_prompts() in read_replies.cpp are their wire forms.
// GET /work/context and /style/rules answer with a document whose sections
// their builders own (replies::document()), any JSON object by design.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// A fact of the user's work, with when it was known and stopped holding.
struct WorkFactRow {
    std::optional<std::string> as_of;
    std::int64_t created_at = 0;
    std::string fact;
    std::int64_t fact_id = 0;
    std::optional<double> importance;
    std::optional<std::int64_t> invalid_at;
    std::int64_t last_confirmed_at = 0;
    std::string slug;
    std::optional<std::string> source_snapshot_id;
    bool operator==(const WorkFactRow&) const = default;
};
constexpr auto record_fields(const WorkFactRow*) {
    using R = WorkFactRow;
    return std::tuple{field("as_of", &R::as_of),
                      field("created_at", &R::created_at),
                      field("fact", &R::fact),
                      field("fact_id", &R::fact_id),
                      field("importance", &R::importance),
                      field("invalid_at", &R::invalid_at),
                      field("last_confirmed_at", &R::last_confirmed_at),
                      field("slug", &R::slug),
                      field("source_snapshot_id", &R::source_snapshot_id)};
}

// GET /work/facts: the facts (as known at `known_at` when asked), and what
// they cover.
struct WorkFactsReply {
    std::string coverage;
    std::vector<WorkFactRow> facts;
    std::optional<std::int64_t> known_at;
    bool operator==(const WorkFactsReply&) const = default;
};
constexpr auto record_fields(const WorkFactsReply*) {
    return std::tuple{field("coverage", &WorkFactsReply::coverage), field("facts", &WorkFactsReply::facts),
                      field("known_at", &WorkFactsReply::known_at)};
}

// GET /work-patterns/status: the analysis's gate (the first day counted),
// the days since and left, and whether it ran, is running and was seen.
struct WorkPatternsStatusReply {
    bool analysis_done = false;
    bool analysis_running = false;
    bool analysis_seen = false;
    std::int64_t days_elapsed = 0;
    std::int64_t days_remaining = 0;
    std::int64_t gate_ts = 0;
    bool operator==(const WorkPatternsStatusReply&) const = default;
};
constexpr auto record_fields(const WorkPatternsStatusReply*) {
    using R = WorkPatternsStatusReply;
    return std::tuple{field("analysis_done", &R::analysis_done),   field("analysis_running", &R::analysis_running),
                      field("analysis_seen", &R::analysis_seen),   field("days_elapsed", &R::days_elapsed),
                      field("days_remaining", &R::days_remaining), field("gate_ts", &R::gate_ts)};
}

// GET /diagnostics/system-prompts: the instructions of recent model calls
// asked for by fingerprint, redacted, by fingerprint.
struct SystemPromptsReply {
    std::map<std::string, std::string> prompts;
    bool operator==(const SystemPromptsReply&) const = default;
};
constexpr auto record_fields(const SystemPromptsReply*) {
    return std::tuple{field("prompts", &SystemPromptsReply::prompts)};
}

}  // namespace tarnwick::api

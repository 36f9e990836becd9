// The bodies of the routes around an inline rewrite's outputs: the uses and
// outputs the program records, the outputs and recipients it asks about,
// the instruction a template gets, and the usage counters. The program
// writes each and the daemon reads it through one field list
// (core/api/typed_record.h); records::rewrite_output() and the others are
// their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// /inline-rewrite/template-feedback: an instruction the user gave on a
// message of `app`.
struct TemplateFeedbackRequest {
    std::string app;
    std::string domain;
    std::string original_message;
    std::string instruction;
    bool operator==(const TemplateFeedbackRequest&) const = default;
};
constexpr auto record_fields(const TemplateFeedbackRequest*) {
    using R = TemplateFeedbackRequest;
    return std::tuple{field("app", &R::app), field("domain", &R::domain),
                      field("original_message", &R::original_message), field("instruction", &R::instruction)};
}

// /inline-rewrite/similar-outputs: earlier outputs like `query`; `ring`
// asks for those of a short message on a compose surface.
struct SimilarOutputsRequest {
    std::string query;
    std::optional<std::uint64_t> limit;
    std::string app;
    std::string domain;
    bool ring = false;
    bool operator==(const SimilarOutputsRequest&) const = default;
};
constexpr auto record_fields(const SimilarOutputsRequest*) {
    using R = SimilarOutputsRequest;
    return std::tuple{field("query", &R::query), field("limit", &R::limit), field("app", &R::app),
                      field("domain", &R::domain), field("ring", &R::ring)};
}

// /inline-rewrite/kept-outputs: the outputs the user kept on a surface.
struct KeptOutputsRequest {
    std::string app;
    std::string domain;
    std::optional<std::uint64_t> limit;
    bool operator==(const KeptOutputsRequest&) const = default;
};
constexpr auto record_fields(const KeptOutputsRequest*) {
    using R = KeptOutputsRequest;
    return std::tuple{field("app", &R::app), field("domain", &R::domain), field("limit", &R::limit)};
}

// /inline-rewrite/recipient-dossier: what the memory holds on the people a
// message is written to.
struct RecipientDossierRequest {
    std::vector<std::string> names;
    std::vector<std::string> emails;
    std::string partner;
    std::optional<std::int64_t> before;
    bool operator==(const RecipientDossierRequest&) const = default;
};
constexpr auto record_fields(const RecipientDossierRequest*) {
    using R = RecipientDossierRequest;
    return std::tuple{field("names", &R::names), field("emails", &R::emails), field("partner", &R::partner),
                      field("before", &R::before)};
}

// /inline-rewrite/record: one use of the rewrite key ("edit" mode: of the
// edit pad).
struct RewriteUseRequest {
    std::string app;
    std::optional<std::string> domain;
    std::optional<std::string> mode;
    bool operator==(const RewriteUseRequest&) const = default;
};
constexpr auto record_fields(const RewriteUseRequest*) {
    using R = RewriteUseRequest;
    return std::tuple{field("app", &R::app), field("domain", &R::domain), field("mode", &R::mode)};
}

// /inline-rewrite/record-output: a delivered output and what it was made
// from.
struct RewriteOutputRequest {
    std::string app;
    std::optional<std::string> domain;
    std::string instruction;
    std::string output;
    std::optional<std::string> arm;
    std::optional<std::string> mode;
    std::optional<std::int64_t> latency_total_ms;
    std::optional<std::int64_t> latency_context_ms;
    std::optional<std::int64_t> latency_llm_ms;
    std::optional<std::int64_t> delivered_at;
    std::vector<std::string> edit_instructions;
    std::optional<std::string> succession_key;
    std::optional<bool> length_hint_shown;
    std::vector<std::int64_t> rendered_note_ids;
    std::optional<std::string> partner;
    std::optional<std::string> partner_slug;
    std::vector<std::string> partner_names;
    std::vector<std::string> partner_emails;
    bool operator==(const RewriteOutputRequest&) const = default;
};
constexpr auto record_fields(const RewriteOutputRequest*) {
    using R = RewriteOutputRequest;
    return std::tuple{field("app", &R::app),
                      field("domain", &R::domain),
                      field("instruction", &R::instruction),
                      field("output", &R::output),
                      field("arm", &R::arm),
                      field("mode", &R::mode),
                      field("latency_total_ms", &R::latency_total_ms),
                      field("latency_context_ms", &R::latency_context_ms),
                      field("latency_llm_ms", &R::latency_llm_ms),
                      field("delivered_at", &R::delivered_at),
                      field("edit_instructions", &R::edit_instructions),
                      field("succession_key", &R::succession_key),
                      field("length_hint_shown", &R::length_hint_shown),
                      field("rendered_note_ids", &R::rendered_note_ids),
                      field("partner", &R::partner),
                      field("partner_slug", &R::partner_slug),
                      field("partner_names", &R::partner_names),
                      field("partner_emails", &R::partner_emails)};
}

// /stats/record: one more of a counted kind ("edit", "mcp_call",
// "voice_note").
struct StatsRecordRequest {
    std::string kind;
    bool operator==(const StatsRecordRequest&) const = default;
};
constexpr auto record_fields(const StatsRecordRequest*) { return std::tuple{field("kind", &StatsRecordRequest::kind)}; }

}  // namespace tarnwick::api

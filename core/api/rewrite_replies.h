// Reply records of the rewrite's memory routes (its examples, its recorded
// outputs, the length of the user's sends, the recipient dossier) and of
// the learning's test routes as C++ types the daemon writes through one
// field list (core/api/typed_record.h); replies::output_examples() and the
// others in read_replies.cpp and style_replies.cpp are their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// GET /inline-rewrite/length-stats: how many sends of the program were
// measured and, once there are enough, the quartiles of their length in
// characters (left out before).
struct LengthStatsReply {
    std::uint64_t n = 0;
    std::optional<std::uint64_t> p25;
    std::optional<std::uint64_t> p50;
    std::optional<std::uint64_t> p75;
    bool operator==(const LengthStatsReply&) const = default;
};
constexpr auto record_fields(const LengthStatsReply*) {
    using R = LengthStatsReply;
    return std::tuple{field("n", &R::n), field_left_out_when_empty("p25", &R::p25),
                      field_left_out_when_empty("p50", &R::p50), field_left_out_when_empty("p75", &R::p75)};
}

// One rewrite output and what the user sent after it, as GET
// /inline-rewrite/send-pairs lists them.
struct SendPairReply {
    std::string app;
    std::int64_t created_at = 0;
    std::string domain;
    std::string instruction;
    std::string output;
    std::int64_t output_id = 0;
    std::optional<std::string> send_grade;
    std::int64_t sent_at = 0;
    std::optional<std::string> sent_diff;
    std::optional<double> sent_similarity;
    std::optional<std::string> sent_source;
    std::string sent_text;
    std::optional<std::string> verdict;
    bool operator==(const SendPairReply&) const = default;
};
constexpr auto record_fields(const SendPairReply*) {
    using R = SendPairReply;
    return std::tuple{field("app", &R::app),
                      field("created_at", &R::created_at),
                      field("domain", &R::domain),
                      field("instruction", &R::instruction),
                      field("output", &R::output),
                      field("output_id", &R::output_id),
                      field("send_grade", &R::send_grade),
                      field("sent_at", &R::sent_at),
                      field("sent_diff", &R::sent_diff),
                      field("sent_similarity", &R::sent_similarity),
                      field("sent_source", &R::sent_source),
                      field("sent_text", &R::sent_text),
                      field("verdict", &R::verdict)};
}

// One earlier output given to a rewrite as an example, as POST
// /inline-rewrite/similar-outputs and /kept-outputs list them; `via` says
// how it was found ("lexical", "ring" or "kept").
struct OutputExampleReply {
    std::string app;
    std::int64_t created_at = 0;
    std::string domain;
    std::string drafted;
    std::string instruction;
    std::string output;
    std::optional<double> score;
    std::string sent_diff;
    std::string sent_grade;
    std::string via;
    bool operator==(const OutputExampleReply&) const = default;
};
constexpr auto record_fields(const OutputExampleReply*) {
    using R = OutputExampleReply;
    return std::tuple{field("app", &R::app),           field("created_at", &R::created_at),
                      field("domain", &R::domain),     field("drafted", &R::drafted),
                      field("instruction", &R::instruction), field("output", &R::output),
                      field("score", &R::score),       field("sent_diff", &R::sent_diff),
                      field("sent_grade", &R::sent_grade), field("via", &R::via)};
}

// POST /inline-rewrite/recipient-dossier: what the memory knows of the
// people a message is written to, and the block the prompt is given (none
// when nothing is known).
struct DossierFactReply {
    std::optional<std::string> as_of;
    std::string text;
    bool operator==(const DossierFactReply&) const = default;
};
constexpr auto record_fields(const DossierFactReply*) {
    return std::tuple{field("as_of", &DossierFactReply::as_of), field("text", &DossierFactReply::text)};
}
struct DossierSendReply {
    std::string app;
    std::int64_t at = 0;
    std::string grade;
    std::string text;
    bool operator==(const DossierSendReply&) const = default;
};
constexpr auto record_fields(const DossierSendReply*) {
    using R = DossierSendReply;
    return std::tuple{field("app", &R::app), field("at", &R::at), field("grade", &R::grade), field("text", &R::text)};
}
struct DossierReply {
    std::vector<std::string> aliases;
    std::vector<DossierFactReply> facts;
    std::vector<DossierSendReply> last_sends;
    std::string matched_by;
    std::string matched_query;
    std::string name;
    std::vector<std::string> open_loops;
    std::string page_type;
    std::string slug;
    std::string summary;
    bool operator==(const DossierReply&) const = default;
};
constexpr auto record_fields(const DossierReply*) {
    using R = DossierReply;
    return std::tuple{field("aliases", &R::aliases),       field("facts", &R::facts),
                      field("last_sends", &R::last_sends), field("matched_by", &R::matched_by),
                      field("matched_query", &R::matched_query), field("name", &R::name),
                      field("open_loops", &R::open_loops), field("page_type", &R::page_type),
                      field("slug", &R::slug),             field("summary", &R::summary)};
}
struct ResolvedRecipientReply {
    std::string matched_by;
    std::string query;
    std::string slug;
    bool operator==(const ResolvedRecipientReply&) const = default;
};
constexpr auto record_fields(const ResolvedRecipientReply*) {
    using R = ResolvedRecipientReply;
    return std::tuple{field("matched_by", &R::matched_by), field("query", &R::query), field("slug", &R::slug)};
}
struct RecipientDossiersReply {
    std::optional<std::string> block;
    std::vector<DossierReply> dossiers;
    std::vector<ResolvedRecipientReply> resolved;
    bool operator==(const RecipientDossiersReply&) const = default;
};
constexpr auto record_fields(const RecipientDossiersReply*) {
    using R = RecipientDossiersReply;
    return std::tuple{field("block", &R::block), field("dossiers", &R::dossiers), field("resolved", &R::resolved)};
}

// POST /inline-rewrite/record-output: the stored output's id (none when it
// was not stored) and the time it was stored under.
struct OutputRecordedReply {
    bool ok = true;
    std::int64_t output_created_at = 0;
    std::optional<std::int64_t> output_id;
    bool operator==(const OutputRecordedReply&) const = default;
};
constexpr auto record_fields(const OutputRecordedReply*) {
    using R = OutputRecordedReply;
    return std::tuple{field("ok", &R::ok), field("output_created_at", &R::output_created_at),
                      field("output_id", &R::output_id)};
}

// GET /inline/examples: the user's example messages per surface.
struct InlineExampleReply {
    std::int64_t created_at = 0;
    std::int64_t example_id = 0;
    std::string label;
    std::string surface;
    std::string text;
    bool operator==(const InlineExampleReply&) const = default;
};
constexpr auto record_fields(const InlineExampleReply*) {
    using R = InlineExampleReply;
    return std::tuple{field("created_at", &R::created_at), field("example_id", &R::example_id),
                      field("label", &R::label), field("surface", &R::surface), field("text", &R::text)};
}
struct InlineExamplesReply {
    std::vector<InlineExampleReply> examples;
    bool operator==(const InlineExamplesReply&) const = default;
};
constexpr auto record_fields(const InlineExamplesReply*) {
    return std::tuple{field("examples", &InlineExamplesReply::examples)};
}

// POST /inline/examples. Saved: the surface, the examples kept (each by its
// first characters) and the room left on the surface; forgotten: how many
// went, and the surface (none when one example was named). The keys of the
// other outcome are left out.
struct SavedExampleReply {
    std::uint64_t chars = 0;
    std::int64_t example_id = 0;
    std::string head;
    std::string label;
    bool operator==(const SavedExampleReply&) const = default;
};
constexpr auto record_fields(const SavedExampleReply*) {
    using R = SavedExampleReply;
    return std::tuple{field("chars", &R::chars), field("example_id", &R::example_id), field("head", &R::head),
                      field("label", &R::label)};
}
struct ExamplesSavedReply {
    std::optional<std::uint64_t> active_on_surface;
    std::optional<std::uint64_t> count;
    std::optional<std::int64_t> forgotten;
    std::optional<std::uint64_t> max_per_surface;
    bool ok = true;
    std::optional<std::vector<SavedExampleReply>> saved;
    std::optional<std::string> surface;
    bool operator==(const ExamplesSavedReply&) const = default;
};
constexpr auto record_fields(const ExamplesSavedReply*) {
    using R = ExamplesSavedReply;
    return std::tuple{field_left_out_when_empty("active_on_surface", &R::active_on_surface),
                      field_left_out_when_empty("count", &R::count),
                      field_left_out_when_empty("forgotten", &R::forgotten),
                      field_left_out_when_empty("max_per_surface", &R::max_per_surface),
                      field("ok", &R::ok),
                      field_left_out_when_empty("saved", &R::saved),
                      field("surface", &R::surface)};
}

// POST /e2e/forget-template-feedback: how many stored instructions went.
struct FeedbackForgottenReply {
    std::int64_t deleted = 0;
    bool ok = true;
    bool operator==(const FeedbackForgottenReply&) const = default;
};
constexpr auto record_fields(const FeedbackForgottenReply*) {
    return std::tuple{field("deleted", &FeedbackForgottenReply::deleted), field("ok", &FeedbackForgottenReply::ok)};
}

}  // namespace tarnwick::api

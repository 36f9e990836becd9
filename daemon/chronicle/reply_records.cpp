#include "daemon/chronicle/reply_records.h"

#include <cstdint>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/unicode.h"

namespace tarnwick::chronicle {

namespace {

using nlohmann::json;
namespace jr = json_read;

// Every field name of the four records and their items: one of them given
// twice in an object is refused wherever it stands.
bool is_reply_field(std::string_view key) {
    static constexpr std::string_view kNames[] = {
        "entities", "flags",   "name",    "type",  "aliases", "related", "text",    "kind",    "source",
        "summary",  "claims",  "evidence", "subject", "basis", "worth",  "merges",  "retire",  "from",
        "into",     "rules",   "project", "app",   "domain",  "title_contains"};
    for (auto n : kNames)
        if (n == key) return true;
    return false;
}

Result<json> read_document(std::string_view text) {
    jr::DocumentRules rules;
    rules.max_depth = 128;
    rules.positions = true;
    rules.repeated = [](const jr::RepeatedKey& r) -> std::optional<std::string> {
        if (is_reply_field(r.key)) return "duplicate field `" + std::string(r.key) + "`";
        return std::nullopt;
    };
    return jr::parse_document(text, rules);
}

// A record as an object or an array of its fields in order; `required`
// fields first, the rest take their defaults when absent.
Result<std::vector<const json*>> record(const json& v, std::string_view name,
                                        std::initializer_list<std::string_view> fields, std::size_t required = 0) {
    std::vector<jr::Member> spec;
    std::size_t i = 0;
    for (auto f : fields) {
        spec.push_back(jr::Member{f, i < required, i >= required});
        ++i;
    }
    const std::string expected = "record " + std::string(name);
    const std::string with = expected + " with " + std::to_string(fields.size()) +
                             (fields.size() == 1 ? " element" : " elements");
    return jr::members(v, jr::RecordShape{expected, with, with, jr::Strings::Named}, spec);
}

// Texts of a model reply are named in errors, never quoted back.
Result<std::string> text_of(const json* v) {
    if (!v) return std::string();
    if (!v->is_string()) return fail(jr::invalid_type(*v, "a string", jr::Strings::Named));
    return v->get<std::string>();
}

Result<std::optional<std::string>> optional_text_of(const json* v) {
    if (!v || v->is_null()) return std::optional<std::string>{};
    return std::optional<std::string>(TW_TRY(text_of(v)));
}

// A count or index the model wrote: a non-negative integer.
Result<std::uint64_t> unsigned_of(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return fail("invalid value: integer `" + v.dump() + "`, expected a whole number of 0 or more", "json");
    return fail(jr::invalid_type(v, "a whole number of 0 or more", jr::Strings::Named));
}

Result<std::vector<std::string>> texts_of(const json* v) {
    std::vector<std::string> out;
    if (!v) return out;
    for (const json* e : TW_TRY(jr::read_seq(*v))) out.push_back(TW_TRY(text_of(e)));
    return out;
}

template <class T, class F>
Result<std::vector<T>> list_of(const json* v, F&& item) {
    std::vector<T> out;
    if (!v) return out;
    for (const json* e : TW_TRY(jr::read_seq(*v))) out.push_back(TW_TRY(item(*e)));
    return out;
}

Result<ExtractedEntity> read_entity(const json& v) {
    const auto m = TW_TRY(record(v, "ExtractedEntity", {"name", "type", "aliases", "related"}, 1));
    return ExtractedEntity{TW_TRY(text_of(m[0])), TW_TRY(text_of(m[1])), TW_TRY(texts_of(m[2])),
                           TW_TRY(texts_of(m[3]))};
}

Result<ExtractedFlag> read_flag(const json& v) {
    const auto m = TW_TRY(record(v, "ExtractedFlag", {"text", "kind", "source"}, 2));
    ExtractedFlag f{TW_TRY(text_of(m[0])), TW_TRY(text_of(m[1])), std::nullopt};
    if (m[2] && !m[2]->is_null()) f.source = TW_TRY(unsigned_of(*m[2]));
    return f;
}

Result<WikiClaimDraft> read_claim(const json& v) {
    const auto m = TW_TRY(record(v, "WikiClaimDraft", {"text", "evidence", "subject", "basis", "worth"}, 5));
    WikiClaimDraft c;
    c.text = TW_TRY(text_of(m[0]));
    for (const json* n : TW_TRY(jr::read_seq(*m[1]))) {
        const std::uint64_t u = TW_TRY(unsigned_of(*n));
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return fail("invalid value: integer `" + n->dump() + "`, expected a whole number", "json");
        c.evidence.push_back(static_cast<std::int64_t>(u));
    }
    c.subject = TW_TRY(text_of(m[2]));
    c.basis = TW_TRY(text_of(m[3]));
    c.worth = TW_TRY(text_of(m[4]));
    return c;
}

Result<TimeProjectMerge> read_merge(const json& v) {
    const auto m = TW_TRY(record(v, "TimeProjectMerge", {"from", "into"}, 2));
    return TimeProjectMerge{TW_TRY(text_of(m[0])), TW_TRY(text_of(m[1]))};
}

Result<SuggestedTimeRule> read_rule(const json& v) {
    const auto m = TW_TRY(record(v, "SuggestedTimeRule", {"project", "app", "domain", "title_contains"}, 1));
    return SuggestedTimeRule{TW_TRY(text_of(m[0])), TW_TRY(optional_text_of(m[1])), TW_TRY(optional_text_of(m[2])),
                             TW_TRY(optional_text_of(m[3]))};
}

}  // namespace

Result<WikiExtraction> parse_extraction_reply(std::string_view text) {
    const json doc = TW_TRY(read_document(text));
    const auto m = TW_TRY(record(doc, "WikiExtraction", {"entities", "flags"}));
    return WikiExtraction{TW_TRY(list_of<ExtractedEntity>(m[0], read_entity)),
                          TW_TRY(list_of<ExtractedFlag>(m[1], read_flag))};
}

Result<WikiClaimsDraft> parse_claims_reply(std::string_view text) {
    const json doc = TW_TRY(read_document(text));
    const auto m = TW_TRY(record(doc, "WikiClaimsDraft", {"summary", "claims"}));
    return WikiClaimsDraft{TW_TRY(text_of(m[0])), TW_TRY(list_of<WikiClaimDraft>(m[1], read_claim))};
}

Result<TimeProjectVerdict> parse_time_project_merges(std::string_view text) {
    const json doc = TW_TRY(read_document(text));
    const auto m = TW_TRY(record(doc, "TimeProjectVerdict", {"merges", "retire"}));
    return TimeProjectVerdict{TW_TRY(list_of<TimeProjectMerge>(m[0], read_merge)), TW_TRY(texts_of(m[1]))};
}

Result<TimeRuleExtraction> parse_time_rule_suggestions(std::string_view text) {
    const json doc = TW_TRY(read_document(text));
    const auto m = TW_TRY(record(doc, "TimeRuleExtraction", {"rules"}));
    return TimeRuleExtraction{TW_TRY(list_of<SuggestedTimeRule>(m[0], read_rule))};
}

std::string_view strip_reply_fence(std::string_view reply) {
    std::string_view t = text::trim_ws(reply);
    if (t.starts_with("```json")) t.remove_prefix(7);
    else if (t.starts_with("```")) t.remove_prefix(3);
    if (t.ends_with("```")) t.remove_suffix(3);
    return text::trim_ws(t);
}

std::optional<std::string_view> reply_brace_span(std::string_view cleaned) {
    const std::size_t open = cleaned.find('{');
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = cleaned.rfind('}');
    if (close == std::string_view::npos || close < open) return std::nullopt;
    return cleaned.substr(open, close - open + 1);
}

}  // namespace tarnwick::chronicle

#include "daemon/loops/reply.h"

#include <array>

#include <nlohmann/json.hpp>

#include "base/json_read.h"

namespace tarnwick::loops {

namespace {

using nlohmann::json;
namespace jr = json_read;

constexpr std::string_view kNoJson = "loop consolidator returned no JSON";

// Texts of a model reply are not quoted back in errors.
Result<std::string> text(const json* v, std::string_view field) {
    if (!v) return std::string();
    if (!v->is_string())
        return std::unexpected(jr::invalid_type(*v, "a string for field `" + std::string(field) + "`", jr::Strings::Named));
    return v->get<std::string>();
}

Result<std::optional<std::string>> opt_text(const json* v, std::string_view field) {
    if (!v || v->is_null()) return std::optional<std::string>{};
    auto s = TW_TRY(text(v, field));
    return std::optional<std::string>(std::move(s));
}

Result<const json*> list(const json& root, std::string_view key) {
    auto it = root.find(std::string(key));
    if (it == root.end()) return static_cast<const json*>(nullptr);
    if (!it->is_array()) return std::unexpected(jr::invalid_type(*it, "a list", jr::Strings::Named));
    return &*it;
}

Result<LlmLoop> read_loop(const json& v) {
    static constexpr std::array<jr::Member, 10> spec = {{{"title", true, false},
                                                        {"kind", false, true},
                                                        {"key", false, true},
                                                        {"project", false, true},
                                                        {"person", false, true},
                                                        {"confidence", false, true},
                                                        {"evidence", false, true},
                                                        {"source_snapshot_id", false, true},
                                                        {"source_quote", false, true},
                                                        {"horizon", false, true}}};
    const auto m = TW_TRY(jr::members(v, {"record LlmLoop", "record LlmLoop with 10 elements", "fewer elements in array",
                                          jr::Strings::Named},
                                      spec));
    LlmLoop l;
    l.title = TW_TRY(text(m[0], "title"));
    l.kind = TW_TRY(text(m[1], "kind"));
    l.key = TW_TRY(opt_text(m[2], "key"));
    l.project = TW_TRY(opt_text(m[3], "project"));
    l.person = TW_TRY(opt_text(m[4], "person"));
    if (m[5]) {
        if (!m[5]->is_number()) return std::unexpected(jr::invalid_type(*m[5], "a number", jr::Strings::Named));
        l.confidence = m[5]->get<double>();
    }
    l.evidence = TW_TRY(text(m[6], "evidence"));
    l.source_snapshot_id = TW_TRY(text(m[7], "source_snapshot_id"));
    l.source_quote = TW_TRY(text(m[8], "source_quote"));
    l.horizon = TW_TRY(text(m[9], "horizon"));
    return l;
}

Result<ResolutionEvidence> read_evidence(const json& v) {
    static constexpr std::array<jr::Member, 3> spec = {{{"key", true, false}, {"snapshot_id", true, false}, {"quote", true, false}}};
    const auto m = TW_TRY(jr::members(v, {"record ResolutionEvidence", "record ResolutionEvidence with 3 elements",
                                          "fewer elements in array", jr::Strings::Named},
                                      spec));
    ResolutionEvidence e;
    e.key = TW_TRY(text(m[0], "key"));
    e.snapshot_id = TW_TRY(text(m[1], "snapshot_id"));
    e.quote = TW_TRY(text(m[2], "quote"));
    return e;
}

Result<std::vector<std::string>> keys(const json& root, std::string_view name) {
    std::vector<std::string> out;
    const json* l = TW_TRY(list(root, name));
    if (!l) return out;
    for (const auto& v : *l) out.push_back(TW_TRY(text(&v, name)));
    return out;
}

Result<LlmReply> read_reply(const json& root) {
    LlmReply r;
    if (const json* open = TW_TRY(list(root, "open")))
        for (const auto& v : *open) r.open.push_back(TW_TRY(read_loop(v)));
    r.resolved = TW_TRY(keys(root, "resolved"));
    if (const json* ev = TW_TRY(list(root, "resolution_evidence")))
        for (const auto& v : *ev) r.resolution_evidence.push_back(TW_TRY(read_evidence(v)));
    r.duplicates = TW_TRY(keys(root, "duplicates"));
    return r;
}

}  // namespace

Result<LlmReply> parse_consolidator_reply(std::string_view answer) {
    const auto first = answer.find('{');
    const auto last = answer.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || last < first) return fail(std::string(kNoJson));
    auto parsed = jr::parse_loose(answer.substr(first, last - first + 1));
    if (!parsed || !parsed->is_object()) return fail(std::string(kNoJson));
    auto reply = read_reply(*parsed);
    if (!reply) {
        auto err = std::move(reply).error();
        err.context("loop consolidator JSON shape");
        return std::unexpected(std::move(err));
    }
    return reply;
}

}  // namespace tarnwick::loops

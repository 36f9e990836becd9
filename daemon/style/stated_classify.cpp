#include "daemon/style/stated_classify.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "core/text/send_text.h"
#include "daemon/style/stated_prompts.h"

namespace tarnwick::style {

using nlohmann::json;

namespace {

const log::Logger& stated_classify_log() {
    static const auto l = log::get("tarnwick_d::stated_rules");
    return l;
}

std::string insert_block(std::string base, std::string_view block) {
    auto at = base.rfind("Reply with JSON only:");
    if (at == std::string::npos) base += block;
    else base.insert(at, block);
    return base;
}

Error unreadable(std::string msg) { return Error(std::move(msg), "json"); }

Result<std::string> string_at(const json& v) {
    if (!v.is_string()) return fail(json_read::invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<std::optional<std::string>> opt_string_at(const json* v) {
    if (!v || v->is_null()) return std::optional<std::string>{};
    return std::optional<std::string>(TW_TRY(string_at(*v)));
}

// A member of an object, refusing one given twice.
Result<const json*> member(const json& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

Result<ClassifiedRule> read_rule(const json& v) {
    std::array<const json*, 5> m{};
    static constexpr std::array<std::string_view, 5> keys = {"kind", "scope", "bullet", "check", "arg"};
    if (v.is_object()) {
        for (std::size_t i = 0; i < keys.size(); ++i) m[i] = TW_TRY(member(v, keys[i]));
    } else if (v.is_array()) {
        if (v.size() < 3 || v.size() > 5)
            return fail(unreadable(fmt::format("invalid length {}, expected record ClassifiedRule", v.size())));
        for (std::size_t i = 0; i < v.size(); ++i) m[i] = &v[i];
    } else {
        return fail(json_read::invalid_type(v, "record ClassifiedRule"));
    }
    if (!m[0]) return fail(unreadable("missing field `kind`"));
    if (!m[2]) return fail(unreadable("missing field `bullet`"));
    ClassifiedRule r;
    r.kind = TW_TRY(string_at(*m[0]));
    if (m[1]) r.scope = TW_TRY(string_at(*m[1]));
    r.bullet = TW_TRY(string_at(*m[2]));
    r.check = TW_TRY(opt_string_at(m[3]));
    r.arg = TW_TRY(opt_string_at(m[4]));
    return r;
}

}  // namespace

std::string classify_prompt(std::string_view surface, std::string_view instruction) {
    std::string out = "A user of a writing assistant typed this while composing in \"";
    out += surface;
    out += "\":\n\n\"";
    out += instruction;
    out += "\"\n\n";
    out += prompt_text::kClassifyFixed;
    return out;
}

std::string classify_prompt_with_history(std::string_view surface, std::string_view instruction,
                                         const std::vector<std::string>& earlier,
                                         const std::vector<std::string>& active_rules) {
    if (earlier.empty() && active_rules.empty()) return classify_prompt(surface, instruction);
    std::string block;
    if (!earlier.empty()) {
        block += "Earlier instructions the user typed on this surface in the last two weeks:\n";
        for (std::size_t i = 0; i < earlier.size() && i < 12; ++i)
            block += fmt::format("  {}. \"{}\"\n", i + 1, text::trim_ws(earlier[i]));
    }
    if (!active_rules.empty()) {
        block += "Rules already active on this surface:\n";
        for (std::size_t i = 0; i < active_rules.size() && i < 12; ++i)
            block += fmt::format("  {}. \"{}\"\n", static_cast<char>('A' + i % 26), text::trim_ws(active_rules[i]));
    }
    block += prompt_text::kRestatementRequest;
    block += "\n\n";
    return insert_block(classify_prompt(surface, instruction), block);
}

std::string repeat_hearing_prompt(std::string_view surface, std::string_view instruction, std::uint64_t episodes) {
    std::string block = fmt::format(
        "The user has given this same instruction {} times on this surface in separate sessions. Repetition across "
        "sessions is the strongest evidence of an ongoing preference for HOW to write: treat it as durable unless it "
        "names one specific message or person as a one-off, or is a task to perform on the text (correct, verify, "
        "expand, summarise, list, elaborate, translate, shorten) \u2014 a task the user asks for each time they want "
        "it is still a task, never a standing rule, however often it recurs.\n\n",
        episodes);
    return insert_block(classify_prompt(surface, instruction), block);
}

Result<ClassifyReply> parse_classify_reply(std::string_view reply) {
    const std::string_view body = llm::strip_code_fences(reply);
    auto parsed = json_read::parse_strict(body);
    if (!parsed) return fail(parsed.error());
    const json& v = *parsed;
    const json* rules = nullptr;
    const json* prior = nullptr;
    const json* restated = nullptr;
    if (v.is_object()) {
        // parse_strict notes a repeated key in the object; members() refuses it.
        static const json_read::Member spec[] = {{"rules", false}, {"restates_prior", false}, {"restates_rule", false}};
        auto m = TW_TRY(json_read::members(v, {"record ClassifyReply", "record ClassifyReply", "fewer elements"}, spec));
        rules = m[0];
        prior = m[1];
        restated = m[2];
    } else if (v.is_array()) {
        if (v.size() > 3) return fail(unreadable("invalid length, expected fewer elements in array"));
        if (v.size() > 0) rules = &v[0];
        if (v.size() > 1) prior = &v[1];
        if (v.size() > 2) restated = &v[2];
    } else {
        return fail(json_read::invalid_type(v, "record ClassifyReply"));
    }
    ClassifyReply out;
    if (rules) {
        if (!rules->is_array()) return fail(json_read::invalid_type(*rules, "a list"));
        for (const auto& r : *rules) {
            if (r.is_object()) {
                static const json_read::Member rs[] = {{"kind", false}, {"scope", false}, {"bullet", false},
                                                       {"check", false}, {"arg", false}};
                TW_TRY(json_read::members(r, {"record ClassifiedRule", "", ""}, rs));
            }
            out.rules.push_back(TW_TRY(read_rule(r)));
        }
    }
    if (prior) {
        if (!prior->is_array()) return fail(json_read::invalid_type(*prior, "a list"));
        for (const auto& n : *prior) {
            if (!n.is_number_unsigned() && !(n.is_number_integer() && n.get<std::int64_t>() >= 0))
                return fail(json_read::invalid_type(n, "a whole number of 0 or more"));
            out.restates_prior.push_back(n.get<std::uint64_t>());
        }
    }
    if (restated) {
        if (!restated->is_array()) return fail(json_read::invalid_type(*restated, "a list"));
        for (const auto& s : *restated) out.restates_rule.push_back(TW_TRY(string_at(s)));
    }
    std::vector<ClassifiedRule> kept;
    for (auto& r : out.rules) {
        if (kept.size() == 2) break;
        if (!text::trim_ws(r.bullet).empty()) kept.push_back(std::move(r));
    }
    out.rules = std::move(kept);
    return out;
}

Result<std::vector<ClassifiedRule>> parse_classified_rules(std::string_view reply) {
    return TW_TRY(parse_classify_reply(reply)).rules;
}

std::optional<std::size_t> rule_letter_index(std::string_view text) {
    const std::string_view t = text::trim_ws(text);
    if (t.size() != 1) return std::nullopt;
    const char c = t[0];
    if (c >= 'A' && c <= 'Z') return static_cast<std::size_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<std::size_t>(c - 'a');
    return std::nullopt;
}

bool is_cross_surface_instruction(std::string_view text) {
    static constexpr std::array<std::string_view, 16> phrases = {
        "all apps", "every app", "all surfaces", "every surface", "across apps", "across surfaces", "everywhere",
        "everything i write", "all future text", "all future messages", "all future replies", "alla appar",
        "alla plattformar", "\u00f6verallt", "allt jag skriver", "alla framtida"};
    const std::string lower = text::to_lower(text);
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

std::uint64_t count_episodes(const InstructionOccurrence& own, const std::vector<InstructionOccurrence>& others) {
    std::vector<InstructionOccurrence> all{own};
    all.insert(all.end(), others.begin(), others.end());
    auto linked = [](const InstructionOccurrence& a, const InstructionOccurrence& b) {
        if (a.succession_key && b.succession_key) return *a.succession_key == *b.succession_key;
        const std::int64_t d = a.created_at - b.created_at;
        return d <= 1800 && d >= -1800;
    };
    // Union-find over the occurrences.
    std::vector<std::size_t> parent(all.size());
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
    auto find = [&](std::size_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (std::size_t i = 0; i < all.size(); ++i)
        for (std::size_t j = i + 1; j < all.size(); ++j)
            if (linked(all[i], all[j])) parent[find(i)] = find(j);
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (find(i) == i) ++n;
    return n;
}

std::string text_origin_id(std::string_view text) {
    // The first twelve bytes of the digest.
    return sha256_hex(send_text::normalize_words(text)).substr(0, 24);
}

std::uint8_t StrikeMap::record(const std::string& origin_id) {
    MutexLock lock(lock_);
    if (counts_.size() > 256) counts_.clear();
    auto& n = counts_[origin_id];
    if (n < 255) ++n;
    return n;
}

bool is_model_rejected(const Error& e) {
    const std::string t = text::to_lower_ascii(llm::error_chain_text(e));
    if (t.find("model not allowed") != std::string::npos && t.find("400") != std::string::npos) return true;
    return t.find("model_not_found") != std::string::npos || t.find("deploymentnotfound") != std::string::npos;
}

Result<std::string> complete_by_model(const llm::LlmProvider& provider, std::string_view model,
                                      std::string_view prompt, std::uint32_t plain_limit,
                                      std::uint32_t streamed_limit) {
    if (model.size() >= 5 && model.starts_with("gpt-5")) {
        auto r = llm::complete_streamed(provider, model, prompt, std::string("low"), streamed_limit);
        if (!r) return fail(r.error());
        return std::move(r->text);
    }
    auto r = llm::complete(provider, model, prompt, plain_limit);
    if (!r) return fail(r.error());
    return std::move(r->text);
}

Result<std::string> call_classifier(const llm::LlmProvider& provider, std::string_view model, std::string_view prompt) {
    return complete_by_model(provider, model, prompt, 350, 1500);
}

Result<std::string> classify_with_fallback(const llm::LlmProvider& provider, std::string_view model,
                                           std::string_view fallback, std::string_view prompt) {
    auto first = call_classifier(provider, model, prompt);
    if (first || !is_model_rejected(first.error()) || fallback.empty() || fallback == model) return first;
    stated_classify_log().warn("stated rules: classifier model rejected — retrying on fallback model: {} model={} fallback={}",
                  llm::error_chain_text(first.error()), model, fallback);
    return call_classifier(provider, fallback, prompt);
}

}  // namespace tarnwick::style

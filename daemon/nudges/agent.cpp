#include "daemon/nudges/agent.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "core/settings/identity_preferences.h"
#include "daemon/nudges/local_time.h"
#include "daemon/nudges/tour.h"

namespace tarnwick::nudges::generator {

namespace {

#include "daemon/nudges/prompt_texts.inc"

const log::Logger& gen_log() {
    static const log::Logger l = log::get("tarnwick_d::nudges::generator");
    return l;
}

constexpr std::array<std::string_view, 8> kExecutiveKinds = {
    "evening_wrap",   "meeting_prep",     "work_checkin",     "morning_brief",
    "scheduled_rule", "promise_followup", "contextual_nudge", "commitment_followup"};

std::string trimmed(std::string_view s) { return std::string(text::trim_ws(s)); }

bool is_int_one(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return false;
    auto it = j.find(key);
    if (it == j.end()) return false;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
    if (it->is_number_integer()) return it->get<std::int64_t>() == 1;
    return false;
}

std::optional<std::string> opt_string_member(const nlohmann::json& v, const char* what) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) throw std::runtime_error(fmt::format("{} must be a string or null", what));
    return v.get<std::string>();
}

struct AgentResponse {
    bool send = false;
    std::optional<std::string> title, body, deep_link, skip_reason;
};

AgentResponse decode_agent_response(const nlohmann::json& j) {
    AgentResponse r;
    static constexpr const char* kNames[] = {"send", "title", "body", "deep_link", "skip_reason"};
    nlohmann::json vals[5];
    bool have_send = false;
    if (j.is_array()) {
        if (j.size() != 5) throw std::runtime_error("an array response must hold exactly five values");
        for (int i = 0; i < 5; ++i) vals[i] = j[static_cast<std::size_t>(i)];
        have_send = true;
    } else if (j.is_object()) {
        for (int i = 0; i < 5; ++i) {
            auto it = j.find(kNames[i]);
            if (it != j.end()) {
                vals[i] = *it;
                if (i == 0) have_send = true;
            }
        }
    } else {
        throw std::runtime_error("expected an object");
    }
    if (!have_send) throw std::runtime_error("missing field `send`");
    if (!vals[0].is_boolean()) throw std::runtime_error("`send` must be a boolean");
    r.send = vals[0].get<bool>();
    r.title = opt_string_member(vals[1], "`title`");
    r.body = opt_string_member(vals[2], "`body`");
    r.deep_link = opt_string_member(vals[3], "`deep_link`");
    r.skip_reason = opt_string_member(vals[4], "`skip_reason`");
    return r;
}

std::string guide_text() {
    std::string out = "Tarnwick capability guide:";
    for (const auto& e : feature_catalogue()) out += fmt::format("\n- {}: {}", e.name, e.description);
    for (auto t : kCapabilityTail) out += fmt::format("\n{}", t);
    return out;
}

std::string joined(std::span<const std::string_view> lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// The allow list of a selection verdict.
Result<std::vector<std::string>> read_selection_verdict(std::string_view reply) {
    std::string text = extract_json_block(reply).value_or(trimmed(reply));
    auto j = TW_TRY(parse_strict(text));
    const nlohmann::json* ids = nullptr;
    if (j.is_object()) {
        auto it = j.find("allow_ids");
        if (it == j.end()) return fail("selection verdict: missing field `allow_ids`");
        ids = &*it;
    } else if (j.is_array() && j.size() == 1) {
        ids = &j[0];
    } else {
        return fail("selection verdict: expected an object");
    }
    if (!ids->is_array()) return fail("selection verdict: `allow_ids` must be a list");
    std::vector<std::string> out;
    for (const auto& v : *ids) {
        if (!v.is_string()) return fail("selection verdict: `allow_ids` must hold strings");
        out.push_back(v.get<std::string>());
    }
    return out;
}

struct GroundingVerdict {
    bool supported = false;
    nlohmann::json issues = nlohmann::json::array();
};

Result<GroundingVerdict> read_grounding_verdict(std::string_view reply) {
    std::string text = extract_json_block(reply).value_or(trimmed(reply));
    auto j = TW_TRY(parse_strict(text));
    GroundingVerdict v;
    if (j.is_array()) {
        if (j.empty() || j.size() > 2) return fail("grounding verdict: expected two values");
        if (!j[0].is_boolean()) return fail("grounding verdict: `supported` must be a boolean");
        v.supported = j[0].get<bool>();
        if (j.size() == 2) v.issues = j[1];
    } else if (j.is_object()) {
        auto it = j.find("supported");
        if (it == j.end()) return fail("grounding verdict: missing field `supported`");
        if (!it->is_boolean()) return fail("grounding verdict: `supported` must be a boolean");
        v.supported = it->get<bool>();
        if (auto is = j.find("issues"); is != j.end()) v.issues = *is;
    } else {
        return fail("grounding verdict: expected an object");
    }
    if (!v.issues.is_array()) return fail("grounding verdict: `issues` must be a list");
    return v;
}

Result<NudgeOutcome> selected_statement_brief(const Agent& agent, const AgentInput& in, nlohmann::json plan) {
    auto sel = plan.find("selected");
    if (sel == plan.end() || !sel->is_array() || sel->empty()) return NudgeOutcome::Skip("no_actionable_work");
    if (!is_int_one(plan, "evidence_reviewed")) {
        auto reply = TW_TRY(agent.complete(selection_review_prompt(in), 1000));
        auto allow = TW_TRY(read_selection_verdict(reply));
        std::set<std::string> ok(allow.begin(), allow.end());
        nlohmann::json kept = nlohmann::json::array();
        for (auto& e : *sel)
            if (e.is_object() && e.contains("id") && e["id"].is_string() && ok.count(e["id"].get<std::string>()))
                kept.push_back(e);
        *sel = std::move(kept);
    }
    std::string title = in.kind == "morning_brief"  ? "Morning brief"
                        : in.kind == "evening_wrap" ? "Evening wrap"
                                                    : "Work check-in";
    std::vector<std::string> lines;
    for (const auto& e : *sel)
        if (e.is_object() && e.contains("text") && e["text"].is_string())
            lines.push_back("\xE2\x80\xA2 " + e["text"].get<std::string>());
    if (lines.empty()) return NudgeOutcome::Skip("no_supported_work");
    std::string body;
    for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
    return NudgeOutcome::Send(std::move(title), clean_model_text(body), std::string("chat"));
}

Result<NudgeOutcome> grounding_review(const Agent& agent, const AgentInput& in, std::string_view prompt,
                                      NudgeOutcome sent) {
    auto reply = TW_TRY(agent.complete(grounding_review_prompt(in, sent.title, sent.body), 1200));
    auto verdict = TW_TRY(read_grounding_verdict(reply));
    if (verdict.supported) return sent;
    std::string rewrite = fmt::format("{}\nGrounding review found these issues: {}\n{}", prompt, verdict.issues.dump(),
                                      kRewriteClosing);
    auto second = TW_TRY(agent.complete(rewrite, 2048));
    auto outcome = TW_TRY(parse_agent_response(second, in));
    if (!outcome.send) return outcome;
    auto reply2 = TW_TRY(agent.complete(grounding_review_prompt(in, outcome.title, outcome.body), 1200));
    auto verdict2 = TW_TRY(read_grounding_verdict(reply2));
    if (verdict2.supported) return outcome;
    return NudgeOutcome::Skip("unsupported_claims");
}

std::string identity_value(const AgentInput& in, bool executive) {
    std::string v = trimmed(executive ? identity::preference_sections(in.identity) : in.identity);
    if (v.empty()) v = "(no identity profile yet \xE2\x80\x94 default to warm, concise, and direct)";
    return v;
}

std::string signal_value(const AgentInput& in) {
    std::string t = trimmed(in.signal);
    if (t.empty()) return "(no signal for this kind \xE2\x80\x94 rely on identity and kind alone)";
    return evidence_for_review(t);
}

void strip_navigation(nlohmann::json& j) {
    if (j.is_object()) {
        j.erase("historical_summaries_for_navigation");
        j.erase("navigation_only");
        for (auto& [k, v] : j.items()) strip_navigation(v);
    } else if (j.is_array()) {
        for (auto& v : j) strip_navigation(v);
    }
}

}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text) {
    // One set of member names per open object; a repeated name is an error.
    std::vector<std::set<std::string>> open;
    std::string duplicate;
    auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (ev == E::object_start) open.emplace_back();
        else if (ev == E::object_end && !open.empty()) open.pop_back();
        else if (ev == E::key && !open.empty()) {
            auto k = parsed.get<std::string>();
            if (!open.back().insert(k).second && duplicate.empty()) duplicate = k;
        }
        return true;
    };
    try {
        auto j = nlohmann::json::parse(text, cb, true);
        if (!duplicate.empty()) return fail(fmt::format("duplicate field `{}`", duplicate), "parse");
        return j;
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what(), "parse");
    }
}

std::optional<std::string> extract_json_block(std::string_view reply) {
    std::string_view t = text::trim_ws(reply);
    if (t.starts_with("```")) {
        while (t.starts_with("```json")) t.remove_prefix(7);
        while (t.starts_with("```")) t.remove_prefix(3);
        while (t.ends_with("```")) t.remove_suffix(3);
        return std::string(text::trim_ws(t));
    }
    auto open = t.find('{');
    auto close = t.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    return std::string(t.substr(open, close - open + 1));
}

bool allowed_model_deep_link(std::string_view link) {
    if (link.empty() || link == "chat" || link == "memory" || link == "memory/timeline") return true;
    if (!link.starts_with("chat?prompt=")) return false;
    for (char c : link.substr(12)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' ||
                        c == '-' || c == '_' || c == '.' || c == '~' || c == '+';
        if (!ok) return false;
    }
    return true;
}

std::string clean_model_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        char32_t c = text::next_code_point(s, pos);
        const bool control = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || (c >= 0x80 && c <= 0x9f);
        if (control) continue;
        if (c == 0xFFFD && !(s.substr(start, pos - start) == "\xEF\xBF\xBD")) {
            out += "\xEF\xBF\xBD";
            continue;
        }
        out.append(s.substr(start, pos - start));
    }
    return out;
}

Result<NudgeOutcome> parse_agent_response(std::string_view reply, const AgentInput& in) {
    const bool forced = force_send_requested(in.meta_json);
    std::string text = extract_json_block(reply).value_or(trimmed(reply));
    AgentResponse r;
    auto parsed = parse_strict(text);
    std::string error;
    if (parsed) {
        try {
            r = decode_agent_response(*parsed);
        } catch (const std::exception& e) {
            error = e.what();
        }
    } else {
        error = parsed.error().message();
    }
    if (!error.empty()) {
        gen_log().warn("nudges: couldn't parse agent response raw={}", nlohmann::json(std::string(reply)).dump());
        return fail("agent returned invalid JSON: " + error, "parse");
    }
    if (r.send) {
        std::string title = clean_model_text(trimmed(r.title ? *r.title : in.title));
        std::string body = clean_model_text(trimmed(r.body ? *r.body : in.body));
        if (!body.empty()) {
            std::optional<std::string> link = in.deep_link;
            if (r.deep_link) {
                if (allowed_model_deep_link(*r.deep_link))
                    link = *r.deep_link;
                else
                    gen_log().warn("nudges: model deep link refused, seed link kept: {}",
                                   nlohmann::json(*r.deep_link).dump());
            }
            return NudgeOutcome::Send(std::move(title), std::move(body), std::move(link));
        }
        if (forced) return forced_test_nudge(in, "empty_body");
        return NudgeOutcome::Skip("empty_body");
    }
    std::string reason = r.skip_reason ? clean_model_text(*r.skip_reason) : std::string("agent_skip");
    if (forced) return forced_test_nudge(in, reason);
    return NudgeOutcome::Skip(std::move(reason));
}

bool force_send_requested(std::string_view meta_json) {
    auto j = nlohmann::json::parse(meta_json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    auto it = j.find("force_send");
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

bool is_executive_kind(std::string_view kind) {
    return std::find(kExecutiveKinds.begin(), kExecutiveKinds.end(), kind) != kExecutiveKinds.end();
}

NudgeOutcome forced_test_nudge(const AgentInput& in, std::string_view reason) {
    const std::string& k = in.kind;
    std::string title = trimmed(in.title);
    std::string test_title, body;
    if (k == "evening_wrap") {
        test_title = "Evening test";
        body = fmt::format("evening wrap test: production would skip this one ({}), so i'm forcing it through. with "
                           "signal, i'd recap what moved today and what still looks open.",
                           reason);
    } else if (k == "morning_brief") {
        test_title = "Morning test";
        body = fmt::format("morning brief test: production would skip this one ({}), so i'm forcing it to test "
                           "delivery. with signal, i'd summarize yesterday, open loops, and today's likely focus.",
                           reason);
    } else if (k == "scheduled_rule") {
        test_title = "Scheduled test";
        std::string prompt(text::truncate_bytes(text::trim_ws(in.body), 140));
        body = prompt.empty()
                   ? fmt::format("scheduled check-in test: production would skip this one ({}), so i'm forcing it "
                                 "through to test delivery.",
                                 reason)
                   : fmt::format("scheduled check-in test: production would skip this one ({}), so i'm forcing it "
                                 "through. prompt: {}",
                                 reason, prompt);
    } else if (k == "contextual_nudge") {
        test_title = "Context test";
        body = fmt::format("context nudge test: production would skip this one ({}), so i'm forcing it through for "
                           "the tray test. current context: {}.",
                           reason, meta_context_line(in.meta_json));
    } else if (k == "surface_discovery") {
        test_title = "Surface test";
        body = fmt::format("surface discovery test: production would skip this one ({}), so i'm forcing it "
                           "through. surface: {}.",
                           reason, meta_context_line(in.meta_json));
    } else if (k == "feature_discovery") {
        test_title = "Feature test";
        auto j = nlohmann::json::parse(in.meta_json, nullptr, false);
        std::string feature = j.is_discarded() ? "unknown" : meta_feature_name(j).value_or("unknown");
        body = fmt::format("feature discovery test: production would skip this one ({}), so i'm forcing it through. "
                           "feature: {}. the button below should open its tutorial.",
                           reason, feature);
    } else {
        test_title = "Nudge test";
        body = fmt::format("nudge test: forced through after the agent skipped it ({}).", reason);
    }
    return NudgeOutcome::Send(title.empty() ? test_title : title, clean_model_text(body), in.deep_link);
}

std::string meta_context_line(std::string_view meta_json) {
    auto j = nlohmann::json::parse(meta_json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return "no recent activity signal";
    auto str = [&](const char* k) {
        auto it = j.find(k);
        return it != j.end() && it->is_string() ? trimmed(it->get<std::string>()) : std::string();
    };
    std::string app = str("app"), domain = str("domain"), title = str("window_title");
    std::vector<std::string> parts;
    if (!app.empty()) parts.push_back(app);
    if (!domain.empty() && domain != app) parts.push_back(domain);
    if (!title.empty()) parts.emplace_back(text::truncate_bytes(title, 80));
    if (parts.empty()) return "no recent activity signal";
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " / " : "") + parts[i];
    return out;
}

std::optional<std::string> meta_feature_name(const nlohmann::json& meta) {
    if (!meta.is_object()) return std::nullopt;
    auto it = meta.find("feature_name");
    if (it == meta.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string evidence_for_review(std::string_view plan_text) {
    auto j = nlohmann::json::parse(plan_text, nullptr, false);
    if (j.is_discarded()) return std::string(plan_text);
    strip_navigation(j);
    return j.dump();
}

std::string kind_guidance(std::string_view kind, const std::optional<std::string>& custom) {
    if (custom && !text::trim_ws(*custom).empty()) return trimmed(*custom);
    if (kind == "meeting_prep") return joined(kMeetingPrepLines);
    for (const auto& [k, g] : kGuidance)
        if (k == kind) return std::string(g);
    return "One punchy sentence. Specific, not generic.";
}

std::string agent_prompt(const AgentInput& in) {
    const bool forced = force_send_requested(in.meta_json);
    const bool executive = is_executive_kind(in.kind);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < std::size(kAgentLines); ++i) {
        const int n = static_cast<int>(i) + 1;
        std::string line(kAgentLines[i]);
        switch (n) {
            case 12: line += in.kind; break;
            case 13: line += local_firing_time(in.now); break;
            case 14: line += std::to_string(in.recent_seen); break;
            case 15: line += forced ? "true" : "false"; break;
            case 16: line += kind_guidance(in.kind, in.custom_guidance); break;
            case 17:
                if (executive) line += kExecutiveContract;
                break;
            case 18: line += forced ? kForceOn : kForceOff; break;
            case 22: line = in.meta_json; break;
            case 25: line = guide_text(); break;
            case 27: line = joined(kPrivacyLines); break;
            case 31: line = identity_value(in, executive); break;
            case 36: line = signal_value(in); break;
            case 39: line += in.title; break;
            case 40: line += in.body; break;
            case 41: line += in.deep_link.value_or(""); break;
            default: break;
        }
        out.push_back(std::move(line));
    }
    std::string prompt;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) prompt += '\n';
        prompt += out[i];
    }
    return prompt;
}

std::string selection_review_prompt(const AgentInput& in) {
    return fmt::format("{}\nContract: {}\nClock: {}\nPreferences: {}\nEvidence and proposed statements: {}",
                       kSelectionHead, kExecutiveContract, local_rfc3339(in.now), identity::preference_sections(in.identity),
                       evidence_for_review(in.signal));
}

std::string grounding_review_prompt(const AgentInput& in, std::string_view title, std::string_view body) {
    return fmt::format("{}\nClock: {}\nIdentity: {}\nEvidence: {}\nMessage title: {}\nMessage: {}", kGroundingHead,
                       local_rfc3339(in.now), identity::preference_sections(in.identity), evidence_for_review(in.signal), title,
                       body);
}

Result<NudgeOutcome> run_agent(const Agent& agent, const AgentInput& in) {
    const bool forced = force_send_requested(in.meta_json);
    auto signal = nlohmann::json::parse(in.signal, nullptr, false);
    if (signal.is_discarded()) signal = nullptr;
    if (signal.is_object()) {
        auto it = signal.find("evidence_blocked_target");
        if (it != signal.end() && it->is_boolean() && it->get<bool>())
            return NudgeOutcome::Skip("meeting_evidence_changed");
    }
    const bool brief_kind = in.kind == "morning_brief" || in.kind == "evening_wrap" || in.kind == "work_checkin" ||
                            in.kind == "promise_followup";
    const bool no_custom = !in.custom_guidance || text::trim_ws(*in.custom_guidance).empty();
    if (!forced && brief_kind && no_custom && signal.is_object() && is_int_one(signal, "selection_version"))
        return selected_statement_brief(agent, in, std::move(signal));
    const std::string prompt = agent_prompt(in);
    auto reply = TW_TRY(agent.complete(prompt, 2048));
    auto outcome = TW_TRY(parse_agent_response(reply, in));
    if (is_executive_kind(in.kind) && !forced && outcome.send)
        return grounding_review(agent, in, prompt, std::move(outcome));
    return outcome;
}

namespace {

std::string claim_id(const nlohmann::json& bundle) {
    const nlohmann::json* claim = nullptr;
    if (bundle.is_object() && bundle.contains("claim")) claim = &bundle["claim"];
    else if (bundle.is_array() && !bundle.empty()) claim = &bundle[0];
    if (!claim) return {};
    if (claim->is_object() && claim->contains("id") && (*claim)["id"].is_string()) return (*claim)["id"];
    if (claim->is_array() && !claim->empty() && (*claim)[0].is_string()) return (*claim)[0];
    return {};
}

// Five required members, as an object or a five-element array.
Result<void> check_bundle_shape(const nlohmann::json& b) {
    static constexpr const char* kFields[] = {"claim", "as_of", "sources", "matching_sources", "fingerprint"};
    if (b.is_array()) {
        if (b.size() != 5) return fail("invalid length: a bundle array must hold five elements", "parse");
        return {};
    }
    if (!b.is_object()) return fail("invalid type: a bundle must be an object or an array", "parse");
    for (const char* f : kFields)
        if (!b.contains(f)) return fail(fmt::format("missing field `{}`", f), "parse");
    const auto& as_of = b["as_of"];
    if (!as_of.is_number_integer() || (as_of.is_number_unsigned() &&
                                       as_of.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        return fail("invalid value: `as_of` must be a signed 64-bit integer", "parse");
    const auto& ms = b["matching_sources"];
    if (!ms.is_number_integer() || (!ms.is_number_unsigned() && ms.get<std::int64_t>() < 0))
        return fail("invalid value: `matching_sources` must be unsigned", "parse");
    return {};
}

struct Assessed {
    std::optional<nlohmann::json> response;  // array of assessments
    std::string error;
};

Result<Assessed> assess_bundle_with_repair(const Agent& agent, const Services& s, const nlohmann::json& bundles,
                                           std::string_view identity) {
    std::string request = s.build_assessment_request(bundles, identity);
    std::size_t total = 0;
    for (const auto& b : bundles) {
        std::size_t sources = 0;
        if (b.is_object() && b.contains("sources") && b["sources"].is_array()) sources = b["sources"].size();
        else if (b.is_array() && b.size() == 5 && b[2].is_array()) sources = b[2].size();
        total += 400 + 120 * sources;
    }
    const auto budget = static_cast<std::uint32_t>(std::clamp<std::size_t>(total, 4096, 16384));
    auto first = TW_TRY(agent.complete(request, budget));
    auto v1 = s.validate_assessment_response(bundles, first);
    if (v1) return Assessed{std::move(*v1), {}};
    std::string repair = request + "\nYour previous response failed mechanical validation: " + v1.error().message() +
                         std::string(kRepairTail) + first;
    auto second = TW_TRY(agent.complete(repair, budget));
    auto v2 = s.validate_assessment_response(bundles, second);
    if (v2) return Assessed{std::move(*v2), {}};
    return Assessed{std::nullopt, v2.error().message()};
}

}  // namespace

Result<void> review_plan_evidence(const Agent& agent, const Services& s, nlohmann::json& plan,
                                  std::string_view identity) {
    nlohmann::json bundles = plan.is_object() && plan.contains("evidence_bundles") ? plan["evidence_bundles"]
                                                                                 : nlohmann::json(nullptr);
    if (!bundles.is_array()) return fail("invalid type: null, expected a list of evidence bundles", "parse");
    for (const auto& b : bundles) TW_TRY(check_bundle_shape(b));
    if (bundles.empty()) return {};
    if (!s.build_assessment_request || !s.validate_assessment_response || !s.apply_assessments)
        return fail("evidence review failed validation: the evidence assessment is not available");
    nlohmann::json assessments = nlohmann::json::array();
    std::vector<std::string> failures;
    std::string single_error;
    // Pairs at a time; the model calls of a pair are made one after the
    // other here (each is a blocking completion), and nothing of the plan
    // changes before every bundle was assessed.
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        nlohmann::json one = nlohmann::json::array({bundles[i]});
        auto outcome = TW_TRY(assess_bundle_with_repair(agent, s, one, identity));
        if (outcome.response) {
            for (auto& a : *outcome.response) assessments.push_back(a);
        } else {
            failures.push_back(fmt::format("{}: {}", claim_id(bundles[i]),
                                           outcome.error.empty() ? "review failed" : outcome.error));
            single_error = outcome.error;
        }
    }
    if (!failures.empty()) {
        std::string text;
        if (bundles.size() == 1) {
            text = single_error.empty() ? "no assessments" : single_error;
        } else {
            for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
        }
        return fail("evidence review failed validation: " + text);
    }
    nlohmann::json by_id = nlohmann::json::object();
    for (const auto& a : assessments)
        if (a.is_object() && a.contains("id") && a["id"].is_string()) by_id[a["id"].get<std::string>()] = a;
    s.apply_assessments(plan, by_id);
    std::string target;
    if (auto t = plan.find("target_event"); t != plan.end() && t->is_object()) {
        if (t->contains("id") && (*t)["id"].is_string()) target = (*t)["id"];
        else if (t->contains("item_id") && (*t)["item_id"].is_string()) target = (*t)["item_id"];
    }
    if (auto it = by_id.find(target); it != by_id.end()) {
        auto status = it->value("status", std::string());
        if (status != "supported") plan["evidence_blocked_target"] = true;
    }
    plan["evidence_assessments"] = assessments;
    plan["evidence_reviewed"] = 1;
    return {};
}

}  // namespace tarnwick::nudges::generator

// The nudge agent: the prompt that asks the language model to write (or
// decline) one nudge, the strict reading of its reply, the statement
// selection and grounding reviews of executive messages, and the evidence
// review of a plan's claims. Model output is untrusted text: it is decoded
// strictly, its deep link must be one the desktop program knows, and control
// characters never reach a stored title or body.
#pragma once

#include "core/assistant/executive_contract.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "daemon/nudges/services.h"

namespace tarnwick::nudges::generator {

// One completion: the prompt and the output-token limit in, the reply text
// out. Blocking.
using CompleteFn = std::function<Result<std::string>(std::string_view prompt, std::uint32_t max_tokens)>;

struct Agent {
    std::string model;
    CompleteFn complete;
};

struct AgentInput {
    std::string kind;
    std::string title;
    std::string body;
    std::string identity;
    std::string signal;
    std::string meta_json;
    std::optional<std::string> deep_link;
    std::optional<std::string> custom_guidance;
    std::int64_t now = 0;
    std::int64_t recent_seen = 0;
};

struct NudgeOutcome {
    bool send = false;
    std::string title;
    std::string body;
    std::optional<std::string> deep_link;
    std::string reason;  // Skip only

    static NudgeOutcome Send(std::string t, std::string b, std::optional<std::string> l) {
        return NudgeOutcome{true, std::move(t), std::move(b), std::move(l), {}};
    }
    static NudgeOutcome Skip(std::string r) { return NudgeOutcome{false, {}, {}, std::nullopt, std::move(r)}; }
};

// Strict JSON: one value, only JSON white space after it, no object member
// given twice.
Result<nlohmann::json> parse_strict(std::string_view text);

std::optional<std::string> extract_json_block(std::string_view reply);
Result<NudgeOutcome> parse_agent_response(std::string_view reply, const AgentInput& in);
bool force_send_requested(std::string_view meta_json);
bool is_executive_kind(std::string_view kind);
NudgeOutcome forced_test_nudge(const AgentInput& in, std::string_view reason);
std::string meta_context_line(std::string_view meta_json);
std::optional<std::string> meta_feature_name(const nlohmann::json& meta);

// Deep links a nudge may carry from the model: "chat", "chat?prompt=" with a
// URL-encoded prompt, "memory", "memory/timeline" (or the empty text).
bool allowed_model_deep_link(std::string_view link);
// Drops C0/C1 control characters other than line feed and tab.
std::string clean_model_text(std::string_view s);

// The plan text with the navigation-only members removed, compact; a text
// that is not JSON comes back unchanged.
std::string evidence_for_review(std::string_view plan_text);

using assistant::kExecutiveContract;

std::string kind_guidance(std::string_view kind, const std::optional<std::string>& custom);
std::string agent_prompt(const AgentInput& in);
std::string selection_review_prompt(const AgentInput& in);
std::string grounding_review_prompt(const AgentInput& in, std::string_view title, std::string_view body);

// Decides one nudge: blocked target, the selected-statement brief, or the
// agent's completion followed by the grounding review of executive kinds.
Result<NudgeOutcome> run_agent(const Agent& agent, const AgentInput& in);

// Assesses each evidence bundle of the plan (pairs at a time, one repair
// per bundle) and applies the verdicts; the plan changes only on success.
Result<void> review_plan_evidence(const Agent& agent, const Services& s, nlohmann::json& plan,
                                  std::string_view identity);

}  // namespace tarnwick::nudges::generator

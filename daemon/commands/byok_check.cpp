#include "daemon/commands/byok_check.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "core/settings/byok.h"
#include "core/settings/config.h"

namespace tarnwick::byok_check {
namespace {

using nlohmann::json;

constexpr std::uint32_t kMaxTokens = 4096;

constexpr const char* kBackgroundLabel = "background completion (memory, chronicle, nudges)";
constexpr const char* kRewriteLabel = "streamed rewrite (Tarnwick key)";
constexpr const char* kToolLabel = "tool call round trip (chat, memory lookups)";

constexpr const char* kBackgroundPrompt =
    "Summarize in one sentence: the user drafted a reply to Tova about the Q3 budget.";
constexpr const char* kRewriteSystem =
    "Rewrite the user's draft so it is clear and polite. Reply with the rewrite only.";
constexpr const char* kRewriteUser = "hey can u send me the deck by tmrw thx";
constexpr const char* kToolSystem =
    "You answer questions about the user's past work. Always call search_memory before answering.";
constexpr const char* kToolUser = "What did I decide about the Q3 budget?";
constexpr const char* kToolName = "search_memory";
constexpr const char* kToolResult = "2026-09-30: Kept Q3 travel flat, moved 10% to hiring.";

llm::ToolSpec fixture_tool() {
    llm::ToolSpec t;
    t.name = kToolName;
    t.description = "Search the user's memory for a topic.";
    t.parameters = std::make_shared<const json>(json{{"type", "object"},
                                                     {"properties", {{"query", {{"type", "string"}}}}},
                                                     {"required", json::array({"query"})}});
    return t;
}

// A reply's text as a pass detail, or the "no text" failure.
Result<std::string> judged_text(const std::string& text) {
    if (text::trim_ws(text).empty()) return fail("the model returned no text");
    return summarize(text);
}

Result<std::string> background_check(const llm::LlmProvider& p, const config::Config& cfg) {
    auto r = llm::complete(p, cfg.llm_background_model, kBackgroundPrompt, kMaxTokens);
    if (!r) return fail(std::move(r).error());
    return judged_text(r->text);
}

Result<std::string> rewrite_check(const llm::LlmProvider& p, const config::Config& cfg) {
    std::vector<llm::ChatMessage> msgs{{llm::Role::System, kRewriteSystem, {}, std::nullopt},
                                       {llm::Role::User, kRewriteUser, {}, std::nullopt}};
    auto r = llm::complete_streamed_messages(p, cfg.llm_model, std::move(msgs), std::string("none"), kMaxTokens);
    if (!r) return fail(std::move(r).error());
    return judged_text(r->text);
}

Result<std::string> tool_check(const llm::LlmProvider& p, const config::Config& cfg) {
    const std::vector<llm::ToolSpec> tools{fixture_tool()};
    std::vector<llm::ChatMessage> msgs{{llm::Role::System, kToolSystem, {}, std::nullopt},
                                       {llm::Role::User, kToolUser, {}, std::nullopt}};
    auto first = tool_turn(p, cfg.llm_model, msgs, tools);
    if (!first) return fail(std::move(first).error());
    if (first->tool_calls.empty())
        return fail("the model answered without calling the tool: " + summarize(first->text));
    const llm::ToolCall call = first->tool_calls.front();
    if (call.name != kToolName) return fail("the model called an unknown tool " + call.name);
    try {
        json parsed = json::parse(call.arguments);
    } catch (const json::parse_error& e) {
        return fail(fmt::format("tool arguments are not JSON ({}): {}", e.what(), call.arguments));
    }
    msgs.push_back({llm::Role::Assistant, first->text, first->tool_calls, std::nullopt});
    for (const auto& c : first->tool_calls) msgs.push_back({llm::Role::Tool, kToolResult, {}, c.id});
    auto second = tool_turn(p, cfg.llm_model, std::move(msgs), tools);
    if (!second) return fail(std::move(second).error());
    auto answer = judged_text(second->text);
    if (!answer) return answer;
    return fmt::format("called {}({}) then answered {}", call.name, call.arguments, *answer);
}

std::string min_effort_text(const std::optional<std::string>& e) {
    return debug_text(e);
}

}  // namespace

std::string summarize(std::string_view in) {
    std::string out;
    bool gap = false;
    std::size_t pos = 0;
    while (pos < in.size()) {
        char32_t c = text::next_code_point(in, pos);
        if (text::is_white_space(c)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        text::append_utf8(out, c);
    }
    if (text::char_count(out) > 80) return std::string(text::truncate_chars(out, 80)) + "…";
    return out;
}

Result<TurnReply> tool_turn(const llm::LlmProvider& provider, std::string_view model,
                            std::vector<llm::ChatMessage> messages, const std::vector<llm::ToolSpec>& tools) {
    llm::ChatRequest req;
    req.model = std::string(model);
    req.messages = std::move(messages);
    req.tools = tools;
    llm::BoxedStream stream = provider.stream(std::move(req));
    TurnReply reply;
    while (auto item = stream->next()) {
        if (auto* t = std::get_if<llm::event::TextDelta>(&*item)) {
            reply.text += t->text;
        } else if (auto* c = std::get_if<llm::event::ToolCallDone>(&*item)) {
            reply.tool_calls.push_back(c->call);
        } else if (auto* d = std::get_if<llm::event::Done>(&*item)) {
            if (d->incomplete_reason) return fail("the response was cut off (" + *d->incomplete_reason + ")");
        } else if (auto* e = std::get_if<llm::event::Error>(&*item)) {
            return fail(e->message);
        }
    }
    return reply;
}

Result<void> run(const config::Config& cfg, const Options& o, std::ostream& out) {
    const std::string path = o.byok_path.string();
    auto loaded = byok::load(o.byok_path);
    if (auto* bad = std::get_if<byok::Invalid>(&loaded)) return fail(path + " is invalid: " + bad->message);
    if (std::holds_alternative<byok::Absent>(loaded))
        return fail(path + " does not exist, so Tarnwick uses its own gateway");
    if (cfg.llm_provider != "byok") return fail("the e2e environment overrides " + path);
    if (!cfg.llm_api_key) return fail(llm::kByokUnavailable);
    auto provider = llm::llm_provider_from_config(*cfg.llm_api_key, cfg, o.deps);
    if (!provider) return fail(std::move(provider).error());

    const byok::ByokExtras extras = cfg.byok_extras.value_or(byok::ByokExtras{});
    out << "BYOK check against " << cfg.llm_base_url << '\n'
        << "  chat model:       " << cfg.llm_model << '\n'
        << "  background model: " << cfg.llm_background_model << '\n'
        << "  api: " << byok::api_name(extras.api) << ", reasoning_effort: " << byok::describe(extras.reasoning_effort)
        << ", min_reasoning_effort: " << min_effort_text(extras.min_reasoning_effort) << "\n\n";
    out.flush();

    struct Check {
        const char* label;
        Result<std::string> (*body)(const llm::LlmProvider&, const config::Config&);
    };
    const Check checks[] = {{kBackgroundLabel, background_check},
                            {kRewriteLabel, rewrite_check},
                            {kToolLabel, tool_check}};
    std::vector<std::string> lines;
    int failed = 0;
    for (const auto& c : checks) {
        const auto t0 = o.clock->steady();
        auto r = c.body(*provider, cfg);
        const auto took = o.clock->steady() - t0;
        const long long ms = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        if (r) {
            lines.push_back(fmt::format("PASS  {} ({} ms): {}\n", c.label, ms, *r));
        } else {
            ++failed;
            lines.push_back(fmt::format("FAIL  {} ({} ms): {}\n", c.label, ms, llm::error_chain_text(r.error())));
        }
    }
    for (const auto& l : lines) out << l;
    if (failed > 0) {
        out.flush();
        return fail(fmt::format("{} of 3 checks failed", failed));
    }
    out << "\nAll checks passed. Tarnwick reads byok.toml again by itself: no restart is needed.\n";
    out.flush();
    return {};
}

}  // namespace tarnwick::byok_check

#include "core/llm/llm.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/llm/anthropic.h"
#include "core/llm/azure_openai.h"
#include "core/llm/openai_compat.h"
#include "core/llm/session_token.h"
#include "core/llm/trace.h"
#include "core/settings/config.h"
#include "base/fs.h"
#include "base/sha256.h"

namespace tarnwick::llm {
namespace {

using nlohmann::json;

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Length in bytes of a White_Space character at the start / end of s, or 0.
std::size_t ws_prefix(std::string_view s) {
    static constexpr std::string_view kMulti[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    if (s.empty()) return 0;
    char c = s[0];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto m : kMulti)
        if (s.starts_with(m)) return m.size();
    return 0;
}
std::size_t ws_suffix(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (ws_prefix(s.substr(s.size() - n)) == n) return n;
    return 0;
}

std::string_view trim_unicode(std::string_view s) {
    while (std::size_t n = ws_prefix(s)) s.remove_prefix(n);
    while (std::size_t n = ws_suffix(s)) s.remove_suffix(n);
    return s;
}

class TracedStream final : public EventStream {
public:
    TracedStream(trace::TraceGuard guard, BoxedStream inner) : guard_(std::move(guard)), inner_(std::move(inner)) {}
    ~TracedStream() override {
        inner_.reset();  // abandon the request before the record is pushed
        diag::push_llm_trace(guard_);
    }

    std::optional<StreamEvent> next() override {
        if (finished_) return std::nullopt;
        auto item = inner_->next();
        if (!item) {
            diag::push_llm_trace(guard_);
            inner_.reset();
            finished_ = true;
            return std::nullopt;
        }
        if (diag::LlmTrace* r = guard_.trace()) record(*r, *item);
        return item;
    }

private:
    static void record(diag::LlmTrace& r, const StreamEvent& e) {
        if (auto* t = std::get_if<event::TextDelta>(&e)) {
            r.started_streaming = true;
            if (r.response.size() <= 47'999) r.response += t->text;
        } else if (auto* c = std::get_if<event::ToolCallDone>(&e)) {
            r.started_streaming = true;
            r.tool_calls.push_back({c->call.name, diag::truncate_chars(c->call.arguments, 6'000)});
        } else if (std::holds_alternative<event::Started>(e)) {
            r.started_streaming = true;
        } else if (auto* d = std::get_if<event::Done>(&e)) {
            r.output_tokens = d->output_tokens;
            r.completed = true;
            if (d->incomplete_reason) r.error = "AI response incomplete: " + *d->incomplete_reason;
        } else if (auto* err = std::get_if<event::Error>(&e)) {
            r.error = diag::truncate_chars(err->message, 6'000);
            r.completed = true;
        }
    }

    trace::TraceGuard guard_;
    BoxedStream inner_;
    bool finished_ = false;
};

trace::TraceGuard stream_guard(const LlmProvider& p, const ChatRequest& req) {
    trace::TraceGuard g = trace::TraceGuard::open(p.label(), "stream_chat", req.model);
    diag::LlmTrace* t = g.trace();
    if (!t) return g;
    std::vector<trace::TraceMessage> msgs;
    for (const auto& m : req.messages) {
        trace::TraceMessage tm;
        tm.role = role_word(m.role);
        tm.content = diag::truncate_chars(m.content, m.role == Role::System ? 24'000 : 6'000);
        tm.tool_call_id = m.tool_call_id;
        for (const auto& c : m.tool_calls) tm.tool_calls.push_back(c.name);
        msgs.push_back(std::move(tm));
    }
    auto [capped, elided] = trace::cap_messages(std::move(msgs));
    t->messages = std::move(capped);
    t->messages_elided = elided;
    for (const auto& tool : req.tools) t->tools.push_back(tool.name);
    t->thread_id = req.thread_id;
    t->usage_kind = req.usage_kind;
    t->reasoning_effort = req.reasoning_effort;
    t->max_tokens = req.max_tokens;
    t->temperature = req.temperature;
    return g;
}

std::optional<std::string> resolve_effort(const OpenAiCompatArm& arm, const std::optional<std::string>& asked) {
    if (!arm.byok) return asked.value_or("low");
    std::optional<std::string> effort;
    switch (arm.byok->reasoning_effort.kind) {
        case ByokEffort::Kind::Off: return std::nullopt;
        case ByokEffort::Kind::Auto: effort = asked; break;
        case ByokEffort::Kind::Fixed: effort = arm.byok->reasoning_effort.word; break;
    }
    if (effort && arm.byok->min_reasoning_effort) {
        auto e = reasoning_effort_rank(*effort), f = reasoning_effort_rank(*arm.byok->min_reasoning_effort);
        if (e && f && *e < *f) effort = *arm.byok->min_reasoning_effort;
    }
    return effort;
}

}  // namespace

const char* role_word(Role role) {
    switch (role) {
        case Role::System: return "system";
        case Role::User: return "user";
        case Role::Assistant: return "assistant";
        case Role::Tool: return "tool";
    }
    return "user";
}

std::string LlmProvider::label() const {
    if (std::holds_alternative<AnthropicArm>(arm)) return "anthropic";
    if (std::holds_alternative<AzureOpenAiArm>(arm)) return "azure_openai";
    return std::get<OpenAiCompatArm>(arm).byok ? "byok" : "openai_compat";
}

std::string LlmProvider::endpoint_label() const {
    auto* oa = std::get_if<OpenAiCompatArm>(&arm);
    return oa && oa->byok ? "BYOK endpoint" : "OpenAI-compat";
}

Result<LlmProvider> llm_provider_from_config(std::string api_key, const LlmSettings& s, ProviderDeps deps) {
    LlmProvider p;
    const std::string& key = s.llm_provider;
    if (key == "byok") {
        if (!s.byok) return fail(kByokUnavailable, "byok_unavailable");
        p.arm = OpenAiCompatArm{std::move(api_key), s.llm_base_url, std::nullopt, s.byok, false};
    } else if (key == "openai" || key == "openai_compat") {
        p.arm = OpenAiCompatArm{std::move(api_key), s.llm_base_url, std::nullopt, std::nullopt, false};
    } else if (key == "azure_openai") {
        p.arm = AzureOpenAiArm{std::move(api_key), s.llm_base_url, s.llm_api_version};
    } else if (key == "tarnwick_gateway") {
        p.arm = OpenAiCompatArm{std::move(api_key), s.llm_base_url, s.identity_path, std::nullopt, true};
    } else {
        p.arm = AnthropicArm{std::move(api_key), s.llm_base_url};
    }
    p.client = TW_TRY(HttpClient::create(deps.http));
    p.session = std::move(deps.session);
    if (!p.session) p.session = std::make_shared<AccountSessionTokens>();
    p.sleep = std::move(deps.sleep);
    return p;
}

LlmSettings llm_settings(const config::Config& cfg) {
    LlmSettings s;
    s.llm_provider = cfg.llm_provider;
    s.llm_base_url = cfg.llm_base_url;
    s.llm_api_version = cfg.azure_api_version;
    s.identity_path = cfg.identity_path.string();
    if (cfg.byok_extras) {
        ByokSettings b;
        switch (cfg.byok_extras->reasoning_effort.kind) {
            case byok::ReasoningEffort::Kind::Omit: b.reasoning_effort.kind = ByokEffort::Kind::Off; break;
            case byok::ReasoningEffort::Kind::PerRequest: b.reasoning_effort.kind = ByokEffort::Kind::Auto; break;
            case byok::ReasoningEffort::Kind::Fixed:
                b.reasoning_effort = {ByokEffort::Kind::Fixed, cfg.byok_extras->reasoning_effort.value};
                break;
        }
        b.min_reasoning_effort = cfg.byok_extras->min_reasoning_effort;
        b.api = cfg.byok_extras->api;
        s.byok = b;
    }
    return s;
}

Result<LlmProvider> llm_provider_from_config(std::string api_key, const config::Config& cfg, ProviderDeps deps) {
    return llm_provider_from_config(std::move(api_key), llm_settings(cfg), std::move(deps));
}

Result<Completion> complete(const LlmProvider& p, std::string_view model, std::string_view prompt,
                            std::uint32_t max_tokens) {
    trace::TraceGuard guard = trace::begin_complete(p.label(), model, prompt, max_tokens);
    Result<Completion> r = std::visit(
        [&](const auto& arm) -> Result<Completion> {
            using T = std::decay_t<decltype(arm)>;
            if constexpr (std::is_same_v<T, AnthropicArm>) return anthropic::complete(p, arm, model, prompt, max_tokens);
            else if constexpr (std::is_same_v<T, AzureOpenAiArm>)
                return azure_openai::complete(p, arm, model, prompt, max_tokens);
            else return openai_compat::complete(p, arm, model, prompt, max_tokens);
        },
        p.arm);
    if (diag::LlmTrace* t = guard.trace()) {
        if (!r) {
            t->error = diag::truncate_chars(error_chain_text(r.error()), 6'000);
        } else {
            t->response = r->text;
            t->output_tokens = r->output_tokens;
            t->started_streaming = !r->text.empty();
        }
        t->completed = true;
    }
    diag::push_llm_trace(guard);
    return r;
}

BoxedStream LlmProvider::stream(ChatRequest req) const {
    trace::TraceGuard guard = stream_guard(*this, req);
    BoxedStream inner;
    if (auto* a = std::get_if<AnthropicArm>(&arm)) {
        inner = anthropic::stream({req.model, std::move(req.messages), std::move(req.tools), req.max_tokens,
                                   req.temperature, anthropic::messages_url(a->base_url), a->api_key, client});
    } else if (auto* z = std::get_if<AzureOpenAiArm>(&arm)) {
        inner = azure_openai::stream({azure_openai::deployment_url(z->endpoint, req.model, z->api_version), z->api_key,
                                      std::move(req.messages), std::move(req.tools), req.max_tokens, req.temperature,
                                      client});
    } else {
        const auto& o = std::get<OpenAiCompatArm>(arm);
        openai_compat::StreamArgs args;
        args.model = req.model;
        args.messages = std::move(req.messages);
        args.tools = std::move(req.tools);
        args.api_key = o.api_key;
        args.reasoning_effort = resolve_effort(o, req.reasoning_effort);
        args.max_tokens = req.max_tokens;
        args.temperature = req.temperature;
        args.client = client;
        if (o.byok && o.byok->api == byok::Api::ChatCompletions) {
            args.address = openai_compat::endpoint_url(o, "chat/completions");
            args.endpoint_label = "BYOK endpoint";
            inner = openai_compat::stream_chat_completions(std::move(args));
        } else {
            args.address = openai_compat::endpoint_url(o, "responses");
            args.endpoint_label = endpoint_label();
            args.gateway = o.gateway;
            args.session = session;
            if (!o.byok) {
                args.thread_id = req.thread_id;
                args.usage_kind = req.usage_kind;
            }
            if (o.identity_path) args.hashed_user = identity_user_hash(*o.identity_path);
            inner = openai_compat::stream_responses(std::move(args));
        }
    }
    return std::make_unique<TracedStream>(std::move(guard), std::move(inner));
}

Result<Completion> complete_streamed(const LlmProvider& p, std::string_view model, std::string_view prompt,
                                     std::optional<std::string> effort, std::uint32_t max_tokens) {
    std::vector<ChatMessage> msgs{ChatMessage{Role::User, std::string(prompt), {}, std::nullopt}};
    return complete_streamed_messages(p, model, std::move(msgs), std::move(effort), max_tokens);
}

Result<Completion> complete_streamed_messages(const LlmProvider& p, std::string_view model,
                                              std::vector<ChatMessage> messages, std::optional<std::string> effort,
                                              std::uint32_t max_tokens) {
    ChatRequest req;
    req.model = model;
    req.messages = std::move(messages);
    req.reasoning_effort = std::move(effort);
    req.max_tokens = max_tokens;
    BoxedStream s = p.stream(std::move(req));
    Completion c;
    while (auto item = s->next()) {
        if (auto* t = std::get_if<event::TextDelta>(&*item)) {
            c.text += t->text;
        } else if (auto* d = std::get_if<event::Done>(&*item)) {
            if (d->incomplete_reason)
                return fail(fmt::format("AI response incomplete: {} ({} output tokens)", *d->incomplete_reason,
                                        d->output_tokens),
                            kIncompleteResponse);
            c.output_tokens = d->output_tokens;
        } else if (auto* e = std::get_if<event::Error>(&*item)) {
            return fail(e->message);
        }
    }
    return c;
}

std::string error_chain_text(const Error& e) { return e.to_string(); }

json chat_messages_json(const std::vector<ChatMessage>& messages) {
    json arr = json::array();
    for (const auto& m : messages) {
        json o = {{"content", m.content}, {"role", role_word(m.role)}};
        if (!m.tool_calls.empty()) {
            json calls = json::array();
            for (const auto& c : m.tool_calls)
                calls.push_back({{"function", {{"arguments", c.arguments}, {"name", c.name}}},
                                 {"id", c.id},
                                 {"type", "function"}});
            o["tool_calls"] = calls;
        }
        if (m.tool_call_id) o["tool_call_id"] = *m.tool_call_id;
        arr.push_back(std::move(o));
    }
    return arr;
}

std::string hashed_user_id(std::string_view email) {
    return "u" + sha256_hex(lower_ascii(trim_unicode(email)));
}

std::optional<std::string> identity_user_hash(const std::string& identity_path) {
    auto read = try_read_file(identity_path);
    if (!read) return std::nullopt;
    std::string text = std::move(*read);
    std::string_view rest = text;
    while (!rest.empty() || text.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("Email:") || line.starts_with("email:")) {
            std::string_view value = trim_unicode(line.substr(6));
            if (!value.empty() && lower_ascii(value) != "unknown") return hashed_user_id(value);
        }
        if (nl == std::string_view::npos) break;
    }
    return std::nullopt;
}

std::optional<int> reasoning_effort_rank(std::string_view w) {
    static constexpr std::string_view kWords[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};
    for (int i = 0; i < 7; ++i)
        if (w == kWords[i]) return i;
    return std::nullopt;
}

std::string_view strip_code_fences(std::string_view reply) {
    std::string_view t = trim_unicode(reply);
    if (!t.starts_with("```")) return t;
    t.remove_prefix(3);
    if (auto nl = t.find('\n'); nl != std::string_view::npos) t.remove_prefix(nl + 1);
    if (t.ends_with("```")) t.remove_suffix(3);
    return trim_unicode(t);
}

bool is_account_or_quota_error(const Error& e) {
    std::string text = lower_ascii(error_chain_text(e));
    auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
    if (has("429") || has("too many requests") || has("rate limit")) return true;
    if (e.is(kSignInTransient)) return false;
    if (has("could not reach authentication service")) return false;
    return has("not signed in") || has("session expired") || has("please sign in") || has("401") ||
           has("unauthorized");
}

bool is_content_filter_error(const Error& e) {
    std::string text = lower_ascii(error_chain_text(e));
    for (std::string_view s :
         {"invalid_prompt", "content_filter", "responsibleaipolicyviolation", "usage policy", "content management policy"})
        if (text.find(s) != std::string::npos) return true;
    return false;
}

}  // namespace tarnwick::llm

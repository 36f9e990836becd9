#include "core/llm/openai_compat.h"

#include <fmt/format.h>

#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "core/llm/llm.h"
#include "core/llm/log.h"
#include "core/llm/sse.h"
#include "core/llm/stream_base.h"

namespace tarnwick::llm::openai_compat {
namespace {

using nlohmann::json;
namespace jr = json_read;
using logging::Level;

constexpr jr::Member kRespSpec[] = {{"choices", true, false}, {"usage", false, false}};
constexpr jr::Member kChoiceSpec[] = {{"message", true, false}};
constexpr jr::Member kMessageSpec[] = {{"content", false, false}, {"reasoning_content", false, true}};
constexpr jr::Member kUsageSpec[] = {{"completion_tokens", false, true}};

Result<Usage> read_usage(const json& v) {
    auto m = TW_TRY(jr::members(v, detail::reply_shape("record Usage", "record Usage"), kUsageSpec));
    return Usage{TW_TRY(jr::count(m[0]))};
}

Result<NonStreamChoice> read_choice(const json& v) {
    auto m = TW_TRY(jr::members(v, detail::reply_shape("record NonStreamChoice", "record NonStreamChoice with 1 element"), kChoiceSpec));
    if (m[0]->is_null()) return fail("invalid type: null, expected record AssistantMessage", "json");
    auto mm = TW_TRY(jr::members(*m[0], detail::reply_shape("record AssistantMessage", "record AssistantMessage with 2 elements"), kMessageSpec));
    NonStreamChoice c;
    c.message.content = TW_TRY(jr::opt_string(mm[0]));
    c.message.reasoning_content = TW_TRY(jr::opt_string(mm[1]));
    c.finish_reason = jr::get_string(&v, "finish_reason");
    return c;
}

std::string auth_header(const std::string& token) { return "Bearer " + token; }

Result<std::string> session_token(const std::shared_ptr<AccessTokenSource>& s, bool renew) {
    if (!s) return fail("not signed in", kSignInNotSignedIn);
    return renew ? s->force_refresh() : s->current_access_token();
}

std::string resolve_fixed_effort(const ByokSettings& b, const std::string& fixed) {
    if (b.min_reasoning_effort) {
        auto e = reasoning_effort_rank(fixed), f = reasoning_effort_rank(*b.min_reasoning_effort);
        if (e && f && *f > *e) return *b.min_reasoning_effort;
    }
    return fixed;
}

enum class Outcome { Ok, Retry, Final };
struct Attempt {
    Outcome outcome;
    Completion completion;
    Error error;
};
Attempt retry(Error e) { return {Outcome::Retry, {}, std::move(e)}; }
Attempt final_(Error e) { return {Outcome::Final, {}, std::move(e)}; }

// An endpoint of byok.toml set to the Responses interface gets every call
// there, the non-streamed ones too: such an endpoint may not serve chat
// completions at all.
bool uses_responses(const OpenAiCompatArm& arm) { return arm.byok && arm.byok->api == byok::Api::Responses; }

Result<Completion> read_chat_completion(std::string_view raw) {
    auto rec = TW_TRY(read_non_stream_response(raw));
    Completion c;
    for (const auto& ch : rec.choices) {
        if (ch.message.content && !ch.message.content->empty()) c.text += *ch.message.content;
        else if (ch.message.reasoning_content) c.text += *ch.message.reasoning_content;
        if (!c.incomplete_reason) c.incomplete_reason = detail::incomplete_from_finish(ch.finish_reason);
    }
    c.output_tokens = rec.usage ? rec.usage->completion_tokens : 0;
    return c;
}

Attempt attempt_once(const LlmProvider& p, const OpenAiCompatArm& arm, const std::string& body,
                     std::uint32_t max_tokens) {
    std::string token;
    if (arm.gateway) {
        auto t = session_token(p.session, false);
        if (!t) return final_(t.error());
        token = *t;
    }
    const bool responses = uses_responses(arm);
    const std::string url = endpoint_url(arm, responses ? "responses" : "chat/completions");
    auto headers_for = [&](const std::string& tok) {
        Headers h;
        if (arm.gateway) h.emplace_back("authorization", auth_header(tok));
        else if (!arm.api_key.empty()) h.emplace_back("authorization", auth_header(arm.api_key));
        h.emplace_back("content-type", "application/json");
        return h;
    };
    auto resp = p.client->post(url, headers_for(token), body);
    if (!resp) return retry(Error("request failed: " + error_chain_text(resp.error())));
    if (resp->status() == 401 && arm.gateway) {
        auto t = session_token(p.session, true);
        if (!t) {
            Error e = t.error();
            e.context("authentication failed (session expired); please sign in again");
            return final_(std::move(e));
        }
        resp = p.client->post(url, headers_for(*t), body);
        if (!resp) return retry(Error("request failed: " + error_chain_text(resp.error())));
    }
    const int status = resp->status();
    const std::string label = arm.byok ? "BYOK endpoint" : "OpenAI-compat";
    if (status >= 200 && status <= 299) {
        auto raw = resp->read_all(detail::kReplyBodyCap);
        if (!raw) return retry(Error("failed to read completion response: " + error_chain_text(raw.error())));
        auto read = responses ? read_responses_completion(*raw) : read_chat_completion(*raw);
        if (!read) return retry(Error("failed to read completion response: error decoding response body: " +
                                      error_chain_text(read.error())));
        Completion c = std::move(*read);
        if (c.text.empty() && c.output_tokens > 0)
            return final_(Error(fmt::format("LLM returned empty content despite {} completion tokens (likely reasoning "
                                            "consumed the whole max_tokens={} budget — raise the budget or lower "
                                            "reasoning_effort)",
                                            c.output_tokens, max_tokens)));
        return {Outcome::Ok, std::move(c), {}};
    }
    Error e(fmt::format("{} error {}: {}", label, net::status_text(status), detail::error_body_text(*resp)),
            fmt::format("http_{}", status));
    return status >= 500 && status <= 599 ? retry(std::move(e)) : final_(std::move(e));
}

// ---------------------------------------------------------------------------
// Shared pieces of the two streams.

std::string trim_ws(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// ---------------------------------------------------------------------------

class ChatCompletionsStream final : public detail::SseStream {
public:
    explicit ChatCompletionsStream(StreamArgs a) : a_(std::move(a)) {}

protected:
    std::string label() const override { return a_.endpoint_label; }
    void on_event(const SseEvent& ev) override {
        if (trim_ws(ev.data) == "[DONE]") return finish();
        handle(ev.data);
    }
    void on_body_end() override { finish(); }

    std::optional<HttpResponse> open() override {
        json body = {{"messages", chat_messages_json(a_.messages)},
                     {"model", a_.model},
                     {"stream", true},
                     {"stream_options", {{"include_usage", true}}}};
        if (a_.max_tokens) body["max_completion_tokens"] = *a_.max_tokens;
        if (a_.reasoning_effort) body["reasoning_effort"] = *a_.reasoning_effort;
        if (a_.temperature) body["temperature"] = detail::temperature_json(*a_.temperature);
        if (!a_.tools.empty()) body["tools"] = detail::chat_tools_json(a_.tools);
        Headers h;
        if (!a_.api_key.empty()) h.emplace_back("authorization", "Bearer " + a_.api_key);
        h.emplace_back("content-type", "application/json");
        return sent(a_.client->post(a_.address, h, jr::dump(body)));
    }

private:
    struct Entry {
        std::string id, name, arguments;
    };

    void handle(const std::string& data) {
        auto v = jr::parse_loose(data);
        if (!v) {
            logging::write(logging::kOpenAiCompat, Level::warn,
                           fmt::format("bad chat completions chunk: {}: ({} bytes of data withheld)",
                                       v.error().message(), data.size()));
            return;
        }
        const json& c = *v;
        const json* err = jr::get(&c, "error");
        if (err && !err->is_null()) {
            std::string msg = "chat completions stream failed";
            if (err->is_string()) msg = err->get<std::string>();
            else if (auto m = jr::get_string(err, "message")) msg = *m;
            logging::write(logging::kOpenAiCompat, Level::warn,
                           "chat completions stream error event raw=" + logging::excerpt(jr::dump(c), 512));
            auto part = [&](const char* key) -> std::string {
                const json* x = err->is_object() ? jr::get(err, key) : nullptr;
                if (!x || x->is_null()) return "";
                if (x->is_string()) return x->get<std::string>();
                return jr::dump(*x);
            };
            return end_error(fmt::format("{} [type={} code={}]", msg, part("type"), part("code")));
        }
        if (!started_) {
            started_ = true;
            emit(event::Started{});
        }
        if (const json* u = jr::get(&c, "usage"); u && u->is_object()) {
            out_ = jr::loose_count(jr::get(u, "completion_tokens"));
            in_ = jr::loose_count(jr::get(u, "prompt_tokens"));
            cached_ = jr::loose_count(jr::get(jr::get(u, "prompt_tokens_details"), "cached_tokens"));
        }
        const json* choices = jr::get(&c, "choices");
        if (!choices || !choices->is_array()) return;
        for (const auto& ch : *choices) {
            const json* delta = jr::get(&ch, "delta");
            if (delta && delta->is_object()) {
                if (auto t = jr::get_string(delta, "content"); t && !t->empty()) emit(event::TextDelta{*t});
                if (const json* tcs = jr::get(delta, "tool_calls"); tcs && tcs->is_array())
                    for (const auto& piece : *tcs)
                        if (!apply_piece(piece)) return;
            }
            if (auto f = jr::get_string(&ch, "finish_reason")) finish_reason_ = *f;
        }
    }

    bool apply_piece(const json& piece) {
        std::optional<std::string> id = jr::get_string(&piece, "id");
        if (id && id->empty()) id.reset();
        std::optional<std::uint64_t> index;
        if (const json* ix = jr::get(&piece, "index")) {
            if (ix->is_number_unsigned()) index = ix->get<std::uint64_t>();
            else if (ix->is_number_integer() && ix->get<std::int64_t>() >= 0) index = ix->get<std::int64_t>();
        }
        Entry* e = nullptr;
        if (index) {
            if (*index > detail::kMaxToolCallIndex) {
                end_error(fmt::format("tool call index {} is out of range", *index));
                return false;
            }
            if (entries_.size() < *index + 1) entries_.resize(*index + 1);
            e = &entries_[*index];
        } else if (id) {
            if (!entries_.empty() && entries_.back().id == *id) e = &entries_.back();
            else {
                if (entries_.size() > detail::kMaxToolCallIndex) {
                    end_error("too many tool calls in one reply");
                    return false;
                }
                e = &entries_.emplace_back();
            }
        } else {
            if (entries_.empty()) entries_.emplace_back();
            e = &entries_.back();
        }
        if (id) e->id = *id;
        if (const json* fn = jr::get(&piece, "function"); fn && fn->is_object()) {
            if (auto n = jr::get_string(fn, "name")) {
                if (e->name.empty()) e->name = *n;
                else if (e->name != *n) e->name += *n;
            }
            if (const json* args = jr::get(fn, "arguments")) {
                if (args->is_string()) e->arguments += args->get<std::string>();
                else if (args->is_object()) e->arguments = jr::dump(*args);
            }
        }
        return true;
    }

    void finish() {
        if (!finish_reason_) return end_error("Chat completions stream ended without a finish reason");
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            auto& e = entries_[i];
            if (e.name.empty()) continue;
            emit(event::ToolCallDone{ToolCall{e.id.empty() ? fmt::format("call_{}", i) : e.id, e.name,
                                              blank(e.arguments) ? std::string("{}") : e.arguments}});
        }
        logging::write(logging::kOpenAiCompat, Level::info,
                       fmt::format("chat turn finished input_tokens={} cached_tokens={} output_tokens={} effort={} "
                                   "finish_reason={}",
                                   in_, cached_, out_, a_.reasoning_effort.value_or("-"), *finish_reason_));
        end_done(event::Done{detail::incomplete_from_finish(finish_reason_), out_, in_, cached_});
    }

    StreamArgs a_;
    bool started_ = false;
    std::vector<Entry> entries_;
    std::optional<std::string> finish_reason_;
    std::uint32_t out_ = 0, in_ = 0, cached_ = 0;
};

// ---------------------------------------------------------------------------

class ResponsesStream final : public detail::SseStream {
public:
    explicit ResponsesStream(StreamArgs a) : a_(std::move(a)) {}

protected:
    std::string label() const override { return a_.endpoint_label; }
    void on_event(const SseEvent& ev) override {
        if (ev.data == "[DONE]") return finish();
        handle(ev.data);
    }
    void on_body_end() override { finish(); }

    std::optional<HttpResponse> open() override {
        const std::string body = jr::dump(build_body());
        if (a_.gateway) {
            auto t = session_token(a_.session, false);
            if (!t) {
                end_error("auth: " + t.error().to_string());
                return std::nullopt;
            }
            token_ = *t;
        }
        auto r = sent(send(body));
        if (r && r->status() == 401 && a_.gateway) {
            auto t = session_token(a_.session, true);
            if (!t) {
                end_error("authentication failed (session expired); please sign in again: " + t.error().to_string());
                return std::nullopt;
            }
            token_ = *t;
            r = sent(send(body));
        }
        return r;
    }

    void on_reply(const HttpResponse& resp) override {
        if (auto region = resp.header("x-gateway-region")) {
            bool ok = true;
            for (unsigned char ch : *region)
                if (!((ch >= 0x20 && ch <= 0x7E) || ch == '\t')) ok = false;
            if (ok) region_ = *region;
        }
        priority_ = resp.header("x-gateway-priority").has_value();
    }

private:
    struct Entry {
        std::string call_id, name, arguments;
    };

    json build_body() const {
        json input = json::array();
        for (const auto& m : a_.messages) {
            switch (m.role) {
                case Role::System:
                case Role::User: input.push_back({{"content", m.content}, {"role", role_word(m.role)}}); break;
                case Role::Assistant:
                    if (!m.content.empty()) input.push_back({{"content", m.content}, {"role", "assistant"}});
                    for (const auto& tc : m.tool_calls)
                        input.push_back({{"arguments", tc.arguments},
                                         {"call_id", tc.id},
                                         {"name", tc.name},
                                         {"type", "function_call"}});
                    break;
                case Role::Tool:
                    input.push_back({{"call_id", m.tool_call_id.value_or("")},
                                     {"output", m.content},
                                     {"type", "function_call_output"}});
                    break;
            }
        }
        json body = {{"input", input}, {"model", a_.model}, {"store", false}, {"stream", true}};
        if (a_.max_tokens) body["max_output_tokens"] = *a_.max_tokens;
        if (a_.thread_id) body["prompt_cache_key"] = prompt_cache_key(*a_.thread_id, a_.hashed_user);
        if (a_.reasoning_effort) body["reasoning"] = {{"effort", *a_.reasoning_effort}};
        if (a_.temperature) body["temperature"] = detail::temperature_json(*a_.temperature);
        if (!a_.tools.empty()) {
            json arr = json::array();
            for (const auto& t : a_.tools)
                arr.push_back({{"description", t.description},
                               {"name", t.name},
                               {"parameters", t.parameters ? *t.parameters : json::object()},
                               {"type", "function"}});
            body["tools"] = arr;
        }
        return body;
    }

    Result<HttpResponse> send(const std::string& body) {
        Headers h;
        if (a_.gateway) h.emplace_back("authorization", "Bearer " + token_);
        else if (!a_.api_key.empty()) h.emplace_back("authorization", "Bearer " + a_.api_key);
        if (a_.thread_id) h.emplace_back("x-thread-id", *a_.thread_id);
        if (a_.usage_kind) h.emplace_back("x-usage-kind", *a_.usage_kind);
        h.emplace_back("content-type", "application/json");
        return a_.client->post(a_.address, h, body);
    }

    void handle(const std::string& data) {
        auto v = jr::parse_loose(data);
        if (!v) {
            logging::write(logging::kOpenAiCompat, Level::warn,
                           fmt::format("bad responses chunk: {}: ({} bytes of data withheld)", v.error().message(),
                                       data.size()));
            return;
        }
        const json& c = *v;
        auto type = jr::get_string(&c, "type");
        if (!type) return;
        if (*type == "response.in_progress") {
            if (!started_) {
                started_ = true;
                emit(event::Started{});
            }
        } else if (*type == "response.output_text.delta") {
            if (auto d = jr::get_string(&c, "delta"); d && !d->empty()) emit(event::TextDelta{*d});
        } else if (*type == "response.output_item.added") {
            const json* item = jr::get(&c, "item");
            if (jr::get_string(item, "type") != std::optional<std::string>("function_call")) return;
            if (pending_.size() > detail::kMaxToolCallIndex) return end_error("too many tool calls in one reply");
            pending_[jr::get_string(item, "id").value_or("")] =
                Entry{jr::get_string(item, "call_id").value_or(""), jr::get_string(item, "name").value_or(""),
                      jr::get_string(item, "arguments").value_or("")};
        } else if (*type == "response.function_call_arguments.delta") {
            auto it = pending_.find(jr::get_string(&c, "item_id").value_or(""));
            auto d = jr::get_string(&c, "delta");
            if (it != pending_.end() && d) it->second.arguments += *d;
        } else if (*type == "response.output_item.done") {
            const json* item = jr::get(&c, "item");
            if (jr::get_string(item, "type") != std::optional<std::string>("function_call")) return;
            auto it = pending_.find(jr::get_string(item, "id").value_or(""));
            if (it == pending_.end()) return;
            Entry e = std::move(it->second);
            pending_.erase(it);
            if (auto args = jr::get_string(item, "arguments"); args && !args->empty()) e.arguments = *args;
            if (e.arguments.empty()) e.arguments = "{}";
            emit(event::ToolCallDone{ToolCall{e.call_id, e.name, e.arguments}});
        } else if (*type == "response.completed" || *type == "response.incomplete") {
            terminal_ = true;
            const json* r = jr::get(&c, "response");
            if (const json* u = jr::get(r, "usage")) {
                out_ = jr::loose_count(jr::get(u, "output_tokens"));
                in_ = jr::loose_count(jr::get(u, "input_tokens"));
                cached_ = jr::loose_count(jr::get(jr::get(u, "input_tokens_details"), "cached_tokens"));
                reasoning_ = jr::loose_count(jr::get(jr::get(u, "output_tokens_details"), "reasoning_tokens"));
            }
            if (*type == "response.incomplete") {
                incomplete_ = jr::get_string(jr::get(r, "incomplete_details"), "reason").value_or("incomplete");
                logging::write(logging::kOpenAiCompat, Level::warn,
                               "responses stream completed incomplete reason=" + *incomplete_);
            }
            // The reply is whole: end here rather than wait for the server
            // to close the connection.
            finish();
        } else if (*type == "response.failed" || *type == "error") {
            logging::write(logging::kOpenAiCompat, Level::warn,
                           "responses stream error event raw=" + logging::excerpt(jr::dump(c), 512));
            end_error(failure_message(c));
        }
    }

    static std::string failure_message(const json& c) {
        const json* r = jr::get(&c, "response");
        const json* rerr = jr::get(r, "error");
        const json* err = jr::get(&c, "error");
        std::string msg = jr::get_string(rerr, "message")
                              .or_else([&] { return jr::get_string(err, "message"); })
                              .or_else([&] { return jr::get_string(&c, "message"); })
                              .value_or("responses stream failed");
        std::string code = jr::get_string(rerr, "code").or_else([&] { return jr::get_string(err, "code"); }).value_or("");
        std::string type = jr::get_string(rerr, "type").or_else([&] { return jr::get_string(err, "type"); }).value_or("");
        std::string reason = jr::get_string(jr::get(r, "incomplete_details"), "reason").value_or("");
        if (code.empty() && type.empty() && reason.empty()) return msg;
        if (reason.empty()) return fmt::format("{} [type={} code={}]", msg, type, code);
        return fmt::format("{} [type={} code={} incomplete={}]", msg, type, code, reason);
    }

    void finish() {
        if (!terminal_) return end_error("Responses stream ended without a terminal response");
        float pct = in_ == 0 ? 0.0f : static_cast<float>(cached_) / static_cast<float>(in_) * 100.0f;
        std::string line = fmt::format(
            "chat turn finished gateway_region={} gateway_priority={} input_tokens={} cached_tokens={} "
            "cache_hit_pct={} output_tokens={} reasoning_tokens={} effort={}",
            region_.value_or("(none)"), priority_, in_, cached_, pct, out_, reasoning_,
            a_.reasoning_effort.value_or("-"));
        if (incomplete_) line += " incomplete_reason=" + *incomplete_;
        logging::write(logging::kOpenAiCompat, Level::info, line);
        logging::write(logging::kOpenAiCompat, Level::debug,
                       fmt::format("Responses stream complete output_tokens={}", out_));
        end_done(event::Done{incomplete_, out_, in_, cached_});
    }

    StreamArgs a_;
    std::string token_;
    std::optional<std::string> region_;
    bool priority_ = false;
    bool started_ = false;
    bool terminal_ = false;
    std::map<std::string, Entry> pending_;
    std::optional<std::string> incomplete_;
    std::uint32_t out_ = 0, in_ = 0, cached_ = 0, reasoning_ = 0;
};

}  // namespace

Result<NonStreamResponse> read_non_stream_response(std::string_view body) {
    auto v = TW_TRY(jr::parse_strict(body));
    auto m = TW_TRY(jr::members(v, detail::reply_shape("record NonStreamResponse", "record NonStreamResponse with 2 elements"), kRespSpec));
    NonStreamResponse out;
    if (!m[0]->is_array())
        return fail(fmt::format("invalid type: {}, expected a list", jr::describe(*m[0], jr::Strings::Named)), "json");
    for (const auto& ch : *m[0]) out.choices.push_back(TW_TRY(read_choice(ch)));
    if (m[1] && !m[1]->is_null()) out.usage = TW_TRY(read_usage(*m[1]));
    return out;
}

std::string endpoint_url(const OpenAiCompatArm& arm, std::string_view path) {
    std::string_view base = arm.base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    if (arm.byok) return fmt::format("{}/{}", base, path);
    if (base.ends_with("/v1")) return fmt::format("{}/{}", base, path);
    return fmt::format("{}/v1/{}", base, path);
}

Result<Completion> read_responses_completion(std::string_view body) {
    auto v = TW_TRY(jr::parse_strict(body));
    if (!v.is_object())
        return fail(fmt::format("invalid type: {}, expected a response object", jr::describe(v, jr::Strings::Named)),
                    "json");
    const json* output = jr::get(&v, "output");
    if (!output || !output->is_array()) return fail("missing field `output`", "json");
    Completion c;
    for (const auto& item : *output) {
        if (jr::get_string(&item, "type") != std::optional<std::string>("message")) continue;
        const json* content = jr::get(&item, "content");
        if (!content || !content->is_array()) continue;
        for (const auto& part : *content)
            if (jr::get_string(&part, "type") == std::optional<std::string>("output_text"))
                if (auto t = jr::get_string(&part, "text")) c.text += *t;
    }
    c.output_tokens = jr::loose_count(jr::get(jr::get(&v, "usage"), "output_tokens"));
    if (jr::get_string(&v, "status") == std::optional<std::string>("incomplete"))
        c.incomplete_reason = jr::get_string(jr::get(&v, "incomplete_details"), "reason").value_or("incomplete");
    return c;
}

Result<Completion> complete(const LlmProvider& p, const OpenAiCompatArm& arm, std::string_view model,
                            std::string_view prompt, std::uint32_t max_tokens) {
    json body;
    if (uses_responses(arm)) {
        body = {{"input", json::array({{{"content", std::string(prompt)}, {"role", "user"}}})},
                {"max_output_tokens", max_tokens},
                {"model", std::string(model)},
                {"store", false}};
        if (arm.byok->reasoning_effort.kind == ByokEffort::Kind::Fixed)
            body["reasoning"] = {{"effort", resolve_fixed_effort(*arm.byok, arm.byok->reasoning_effort.word)}};
    } else {
        body = {{"max_completion_tokens", max_tokens},
                {"messages", json::array({{{"content", std::string(prompt)}, {"role", "user"}}})},
                {"model", std::string(model)}};
        if (arm.byok && arm.byok->reasoning_effort.kind == ByokEffort::Kind::Fixed)
            body["reasoning_effort"] = resolve_fixed_effort(*arm.byok, arm.byok->reasoning_effort.word);
    }
    const std::string text = jr::dump(body);
    for (std::uint32_t attempt = 1;; ++attempt) {
        Attempt a = attempt_once(p, arm, text, max_tokens);
        if (a.outcome == Outcome::Ok) return std::move(a.completion);
        if (a.outcome == Outcome::Final) return fail(std::move(a.error));
        if (attempt == 4) return fail(std::move(a.error).context("LLM completion request still failing after 4 attempts"));
        auto pause = std::chrono::milliseconds(500u << (attempt - 1));
        logging::write(logging::kOpenAiCompat, Level::warn,
                       fmt::format("transient LLM completion failure — retrying: {} attempt={} backoff_ms={}",
                                   logging::excerpt(error_chain_text(a.error), 300), attempt, pause.count()));
        if (p.sleep) p.sleep(pause);
        else std::this_thread::sleep_for(pause);
    }
}

BoxedStream stream_chat_completions(StreamArgs args) { return std::make_unique<ChatCompletionsStream>(std::move(args)); }
BoxedStream stream_responses(StreamArgs args) { return std::make_unique<ResponsesStream>(std::move(args)); }

std::string prompt_cache_key(std::string_view thread_id, const std::optional<std::string>& hashed_user) {
    std::string key = hashed_user ? *hashed_user + "|" + std::string(thread_id) : std::string(thread_id);
    if (key.size() <= 64) return key;
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    std::size_t n = 47;
    while (n > 0 && (static_cast<unsigned char>(key[n]) & 0xC0) == 0x80) --n;
    return fmt::format("{}-{:016x}", key.substr(0, n), h);
}

}  // namespace tarnwick::llm::openai_compat

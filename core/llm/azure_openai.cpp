#include "core/llm/azure_openai.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "core/llm/llm.h"
#include "core/llm/log.h"
#include "core/llm/sse.h"
#include "core/llm/stream_base.h"

namespace tarnwick::llm::azure_openai {
namespace {

using nlohmann::json;
namespace jr = json_read;
using logging::Level;

constexpr jr::Member kRespSpec[] = {{"choices", true, false}, {"usage", false, false}};
constexpr jr::Member kChoiceSpec[] = {{"message", true, false}};
constexpr jr::Member kMessageSpec[] = {{"content", false, false}};
constexpr jr::Member kUsageSpec[] = {{"completion_tokens", false, true}};
constexpr jr::Member kChunkSpec[] = {{"choices", false, true}, {"usage", false, false}};
constexpr jr::Member kChunkChoiceSpec[] = {{"delta", true, false}, {"finish_reason", false, false}};
constexpr jr::Member kDeltaSpec[] = {{"content", false, false}, {"tool_calls", false, false}};
constexpr jr::Member kToolCallSpec[] = {{"index", true, false}, {"id", false, false}, {"function", false, false}};
constexpr jr::Member kToolFnSpec[] = {{"name", false, false}, {"arguments", false, false}};

Result<Usage> read_usage(const json& v) {
    auto m = TW_TRY(jr::members(v, detail::reply_shape("record Usage", "record Usage"), kUsageSpec));
    return Usage{TW_TRY(jr::count(m[0]))};
}

Result<const json*> required_array(const json* v) {
    if (!v->is_array()) return fail(fmt::format("invalid type: {}, expected a list", jr::describe(*v, jr::Strings::Named)), "json");
    return v;
}

Result<ChunkToolCall> read_tool_call(const json& v) {
    auto m = TW_TRY(jr::members(v, detail::reply_shape("record ChunkToolCall", "record ChunkToolCall with 3 elements"), kToolCallSpec));
    ChunkToolCall c;
    c.index = TW_TRY(jr::required_u32(m[0]->is_null() ? nullptr : m[0]));
    c.id = TW_TRY(jr::opt_string(m[1]));
    if (m[2] && !m[2]->is_null()) {
        auto fm = TW_TRY(jr::members(*m[2], detail::reply_shape("record ChunkToolFn", "record ChunkToolFn with 2 elements"), kToolFnSpec));
        c.function = ChunkToolFn{TW_TRY(jr::opt_string(fm[0])), TW_TRY(jr::opt_string(fm[1]))};
    }
    return c;
}

Result<ChunkChoice> read_chunk_choice(const json& v) {
    auto m = TW_TRY(jr::members(v, detail::reply_shape("record ChunkChoice", "record ChunkChoice with 2 elements"), kChunkChoiceSpec));
    if (m[0]->is_null()) return fail("invalid type: null, expected record ChunkDelta", "json");
    auto dm = TW_TRY(jr::members(*m[0], detail::reply_shape("record ChunkDelta", "record ChunkDelta with 2 elements"), kDeltaSpec));
    ChunkChoice c;
    c.delta.content = TW_TRY(jr::opt_string(dm[0]));
    if (dm[1] && !dm[1]->is_null()) {
        const json* arr = TW_TRY(required_array(dm[1]));
        std::vector<ChunkToolCall> calls;
        for (const auto& tc : *arr) calls.push_back(TW_TRY(read_tool_call(tc)));
        c.delta.tool_calls = std::move(calls);
    }
    c.finish_reason = TW_TRY(jr::opt_string(m[1]));
    return c;
}

Headers request_headers(const std::string& key) { return {{"api-key", key}, {"content-type", "application/json"}}; }

class Stream final : public detail::SseStream {
public:
    explicit Stream(StreamArgs a) : a_(std::move(a)) {}

protected:
    std::optional<HttpResponse> open() override {
        json body = {{"messages", chat_messages_json(a_.messages)},
                     {"stream", true},
                     {"stream_options", {{"include_usage", true}}}};
        if (a_.max_tokens) body["max_completion_tokens"] = *a_.max_tokens;
        if (a_.temperature) body["temperature"] = detail::temperature_json(*a_.temperature);
        if (!a_.tools.empty()) body["tools"] = detail::chat_tools_json(a_.tools);
        return sent(a_.client->post(a_.address, request_headers(a_.api_key), jr::dump(body)));
    }
    std::string label() const override { return "Azure OpenAI"; }
    void on_event(const SseEvent& ev) override {
        if (ev.data == "[DONE]") return finish();
        handle(ev.data);
    }
    void on_body_end() override { finish(); }

private:
    struct Entry {
        std::string id, name, arguments;
    };

    void handle(const std::string& data) {
        auto chunk = read_chat_chunk(data);
        if (!chunk) {
            logging::write(logging::kAzure, Level::warn,
                           fmt::format("bad chunk: {}: ({} bytes of data withheld)", chunk.error().message(), data.size()));
            return;
        }
        if (chunk->usage) out_ = chunk->usage->completion_tokens;
        for (auto& ch : chunk->choices) {
            if (ch.delta.content && !ch.delta.content->empty()) emit(event::TextDelta{*ch.delta.content});
            if (ch.delta.tool_calls) {
                for (auto& piece : *ch.delta.tool_calls) {
                    if (!acc_.count(piece.index) && acc_.size() > detail::kMaxToolCallIndex)
                        return end_error("too many tool calls in one reply");
                    Entry& e = acc_[piece.index];
                    if (piece.id) e.id = *piece.id;
                    if (piece.function) {
                        if (piece.function->name) e.name += *piece.function->name;
                        if (piece.function->arguments) e.arguments += *piece.function->arguments;
                    }
                }
            }
            if (ch.finish_reason) {
                if (auto r = detail::incomplete_from_finish(ch.finish_reason)) incomplete_ = r;
                for (auto& [index, e] : acc_)
                    emit(event::ToolCallDone{ToolCall{e.id, e.name, e.arguments.empty() ? "{}" : e.arguments}});
                acc_.clear();
            }
        }
    }

    void finish() {
        logging::write(logging::kAzure, Level::debug, fmt::format("Azure stream complete output_tokens={}", out_));
        end_done(event::Done{incomplete_, out_, 0, 0});
    }

    StreamArgs a_;
    std::map<std::uint32_t, Entry> acc_;
    std::uint32_t out_ = 0;
    std::optional<std::string> incomplete_;
};

}  // namespace

Result<NonStreamResp> read_non_stream_resp(std::string_view body) {
    auto v = TW_TRY(jr::parse_strict(body));
    auto m = TW_TRY(jr::members(v, detail::reply_shape("record NonStreamResp", "record NonStreamResp with 2 elements"), kRespSpec));
    const json* arr = TW_TRY(required_array(m[0]));
    NonStreamResp out;
    for (const auto& ch : *arr) {
        auto cm = TW_TRY(jr::members(ch, detail::reply_shape("record NonStreamChoice", "record NonStreamChoice with 1 element"), kChoiceSpec));
        if (cm[0]->is_null()) return fail("invalid type: null, expected record AssistantMessage", "json");
        auto mm = TW_TRY(
            jr::members(*cm[0], detail::reply_shape("record AssistantMessage", "record AssistantMessage with 1 element"), kMessageSpec));
        out.choices.push_back(NonStreamChoice{AssistantMessage{TW_TRY(jr::opt_string(mm[0]))},
                                              jr::get_string(&ch, "finish_reason")});
    }
    if (m[1] && !m[1]->is_null()) out.usage = TW_TRY(read_usage(*m[1]));
    return out;
}

Result<ChatChunk> read_chat_chunk(std::string_view data) {
    auto v = TW_TRY(jr::parse_strict(data));
    auto m = TW_TRY(jr::members(v, detail::reply_shape("record ChatChunk", "record ChatChunk with 2 elements"), kChunkSpec));
    ChatChunk out;
    if (m[0]) {
        const json* arr = TW_TRY(required_array(m[0]));
        for (const auto& ch : *arr) out.choices.push_back(TW_TRY(read_chunk_choice(ch)));
    }
    if (m[1] && !m[1]->is_null()) out.usage = TW_TRY(read_usage(*m[1]));
    return out;
}

std::string deployment_url(std::string_view endpoint, std::string_view deployment, std::string_view api_version) {
    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    return fmt::format("{}/openai/deployments/{}/chat/completions?api-version={}", endpoint, net::url_escape(deployment),
                       net::url_escape(api_version));
}

Result<Completion> complete(const LlmProvider& p, const AzureOpenAiArm& arm, std::string_view model,
                            std::string_view prompt, std::uint32_t max_tokens) {
    nlohmann::ordered_json msg;
    msg["role"] = "user";
    msg["content"] = std::string(prompt);
    nlohmann::ordered_json body;
    body["messages"] = nlohmann::ordered_json::array({msg});
    body["max_completion_tokens"] = max_tokens;
    auto resp = TW_TRY(p.client->post(deployment_url(arm.endpoint, model, arm.api_version),
                                      request_headers(arm.api_key),
                                      body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
    const int status = resp.status();
    if (status < 200 || status > 299)
        return fail(Error(fmt::format("Azure OpenAI error {}: {}", net::status_text(status), detail::error_body_text(resp)),
                          fmt::format("http_{}", status)));
    auto raw = TW_TRY(resp.read_all(detail::kReplyBodyCap));
    auto rec = read_non_stream_resp(raw);
    if (!rec) return fail(std::move(rec.error()).context("error decoding response body"));
    Completion c;
    for (const auto& ch : rec->choices) {
        if (ch.message.content) c.text += *ch.message.content;
        if (!c.incomplete_reason) c.incomplete_reason = detail::incomplete_from_finish(ch.finish_reason);
    }
    c.output_tokens = rec->usage ? rec->usage->completion_tokens : 0;
    return c;
}

BoxedStream stream(StreamArgs args) { return std::make_unique<Stream>(std::move(args)); }

}  // namespace tarnwick::llm::azure_openai

#include "core/llm/anthropic.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "core/llm/llm.h"
#include "core/llm/log.h"
#include "core/llm/sse.h"
#include "core/llm/stream_base.h"

namespace tarnwick::llm::anthropic {
namespace {

using nlohmann::json;
namespace jr = json_read;
using logging::Level;

constexpr jr::Member kRespSpec[] = {{"content", true, false}, {"usage", false, false}};
constexpr jr::Member kBlockSpec[] = {{"text", false, false}};
constexpr jr::Member kUsageSpec[] = {{"output_tokens", false, true}};

Headers request_headers(const std::string& key) {
    return {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
}

std::optional<std::string> incomplete_from_stop(const std::optional<std::string>& stop) {
    if (stop && *stop == "max_tokens") return std::string("max_output_tokens");
    if (stop && *stop == "refusal") return std::string("content_filter");
    return std::nullopt;
}

json tool_input(const std::string& arguments) {
    auto v = jr::parse_loose(arguments);
    return v ? *v : json::object();
}

class Stream final : public detail::SseStream {
public:
    explicit Stream(StreamArgs a) : a_(std::move(a)) {}

protected:
    std::optional<HttpResponse> open() override {
        return sent(a_.client->post(a_.address, request_headers(a_.api_key), jr::dump(build_body())));
    }
    std::string label() const override { return "Anthropic"; }
    void on_event(const SseEvent& ev) override { handle(ev); }
    void on_body_end() override { complete_stream(); }

private:
    struct Block {
        bool tool = false;
        std::string id, name, input;
    };

    json build_body() const {
        std::string system;
        bool any = false;
        json msgs = json::array();
        json* tool_run = nullptr;
        for (const auto& m : a_.messages) {
            if (m.role == Role::System) {
                if (any) system += "\n\n";
                system += m.content;
                any = true;
                continue;
            }
            if (m.role != Role::Tool) tool_run = nullptr;
            switch (m.role) {
                case Role::User: msgs.push_back({{"content", m.content}, {"role", "user"}}); break;
                case Role::Assistant: {
                    json blocks = json::array();
                    if (!m.content.empty()) blocks.push_back({{"text", m.content}, {"type", "text"}});
                    for (const auto& tc : m.tool_calls)
                        blocks.push_back(
                            {{"id", tc.id}, {"input", tool_input(tc.arguments)}, {"name", tc.name}, {"type", "tool_use"}});
                    msgs.push_back({{"content", blocks}, {"role", "assistant"}});
                    break;
                }
                case Role::Tool: {
                    json result = {{"content", m.content},
                                   {"tool_use_id", m.tool_call_id.value_or("")},
                                   {"type", "tool_result"}};
                    if (!tool_run) {
                        msgs.push_back({{"content", json::array()}, {"role", "user"}});
                        tool_run = &msgs.back()["content"];
                    }
                    tool_run->push_back(std::move(result));
                    break;
                }
                case Role::System: break;
            }
        }
        json body = {{"max_tokens", a_.max_tokens.value_or(4096)}, {"messages", msgs}, {"model", a_.model}, {"stream", true}};
        if (!system.empty()) body["system"] = system;
        if (a_.temperature) body["temperature"] = detail::temperature_json(*a_.temperature);
        if (!a_.tools.empty()) {
            json tools = json::array();
            for (const auto& t : a_.tools)
                tools.push_back({{"description", t.description},
                                 {"input_schema", t.parameters ? *t.parameters : json::object()},
                                 {"name", t.name}});
            body["tools"] = tools;
        }
        return body;
    }

    static std::uint32_t index_of(const json& v) { return jr::loose_count(jr::get(&v, "index")); }

    void handle(const SseEvent& ev) {
        if (ev.type == "ping" || ev.data.empty()) return;
        auto parsed = jr::parse_loose(ev.data);
        if (!parsed) {
            logging::write(logging::kAnthropic, Level::warn, "bad anthropic chunk: " + parsed.error().message());
            return;
        }
        const json& v = *parsed;
        if (ev.type == "error") {
            return end_error(jr::get_string(jr::get(&v, "error"), "message").value_or("unknown error"));
        }
        if (ev.type == "message_stop") return complete_stream();
        if (ev.type == "message_delta") {
            const json* n = jr::get(jr::get(&v, "usage"), "output_tokens");
            if (n && (n->is_number_unsigned() || (n->is_number_integer() && n->get<std::int64_t>() >= 0)))
                out_ = jr::loose_count(n);
            if (auto stop = jr::get_string(jr::get(&v, "delta"), "stop_reason")) stop_reason_ = *stop;
            return;
        }
        if (ev.type == "content_block_start") {
            const json* cb = jr::get(&v, "content_block");
            if (!cb || !cb->is_object()) return;
            auto type = jr::get_string(cb, "type");
            if (type == std::optional<std::string>("text")) {
                if (!room_for(index_of(v))) return;
                blocks_[index_of(v)] = Block{};
            } else if (type == std::optional<std::string>("tool_use")) {
                if (!room_for(index_of(v))) return;
                blocks_[index_of(v)] =
                    Block{true, jr::get_string(cb, "id").value_or(""), jr::get_string(cb, "name").value_or(""), ""};
            }
            return;
        }
        if (ev.type == "content_block_delta") {
            const json* d = jr::get(&v, "delta");
            if (!d || !d->is_object()) return;
            auto type = jr::get_string(d, "type");
            if (type == std::optional<std::string>("text_delta")) {
                if (auto t = jr::get_string(d, "text"); t && !t->empty()) emit(event::TextDelta{*t});
            } else if (type == std::optional<std::string>("input_json_delta")) {
                auto pj = jr::get_string(d, "partial_json");
                auto it = blocks_.find(index_of(v));
                if (pj && it != blocks_.end() && it->second.tool) it->second.input += *pj;
            }
            return;
        }
        if (ev.type == "content_block_stop") {
            auto it = blocks_.find(index_of(v));
            if (it == blocks_.end()) return;
            Block b = std::move(it->second);
            blocks_.erase(it);
            if (!b.tool) return;
            bool blank = b.input.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
            emit(event::ToolCallDone{ToolCall{b.id, b.name, blank ? std::string("{}") : b.input}});
        }
    }

    // Open blocks are few in a real reply; a server that opens many at once
    // cannot make the map grow without bound.
    bool room_for(std::uint32_t index) {
        if (blocks_.count(index) || blocks_.size() <= detail::kMaxToolCallIndex) return true;
        end_error("too many open content blocks in one reply");
        return false;
    }

    void complete_stream() {
        logging::write(logging::kAnthropic, Level::debug, fmt::format("Anthropic stream complete output_tokens={}", out_));
        end_done(event::Done{incomplete_from_stop(stop_reason_), out_, 0, 0});
    }

    StreamArgs a_;
    std::map<std::uint32_t, Block> blocks_;
    std::uint32_t out_ = 0;
    std::optional<std::string> stop_reason_;
};

}  // namespace

Result<NonStreamResp> read_non_stream_resp(std::string_view body) {
    auto v = TW_TRY(jr::parse_strict(body));
    auto m = TW_TRY(jr::members(v, detail::reply_shape("record NonStreamResp", "record NonStreamResp with 2 elements"), kRespSpec));
    if (!m[0]->is_array())
        return fail(fmt::format("invalid type: {}, expected a list", jr::describe(*m[0], jr::Strings::Named)), "json");
    NonStreamResp out;
    for (const auto& b : *m[0]) {
        auto bm = TW_TRY(jr::members(b, detail::reply_shape("record ContentBlock", "record ContentBlock with 1 element"), kBlockSpec));
        out.content.push_back(ContentBlock{TW_TRY(jr::opt_string(bm[0]))});
    }
    if (m[1] && !m[1]->is_null()) {
        auto um = TW_TRY(jr::members(*m[1], detail::reply_shape("record Usage", "record Usage"), kUsageSpec));
        out.usage = Usage{TW_TRY(jr::count(um[0]))};
    }
    out.stop_reason = jr::get_string(&v, "stop_reason");
    return out;
}

std::string messages_url(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + "/v1/messages";
}

Result<Completion> complete(const LlmProvider& p, const AnthropicArm& arm, std::string_view model,
                            std::string_view prompt, std::uint32_t max_tokens) {
    json body = {{"max_tokens", max_tokens},
                 {"messages", json::array({{{"content", std::string(prompt)}, {"role", "user"}}})},
                 {"model", std::string(model)}};
    auto resp = TW_TRY(p.client->post(messages_url(arm.base_url), request_headers(arm.api_key), jr::dump(body)));
    const int status = resp.status();
    if (status < 200 || status > 299)
        return fail(Error(fmt::format("Anthropic error {}: {}", net::status_text(status), detail::error_body_text(resp)),
                          fmt::format("http_{}", status)));
    auto raw = TW_TRY(resp.read_all(detail::kReplyBodyCap));
    auto rec = read_non_stream_resp(raw);
    if (!rec) return fail(std::move(rec.error()).context("error decoding response body"));
    Completion c;
    for (const auto& b : rec->content)
        if (b.text) c.text += *b.text;
    c.output_tokens = rec->usage ? rec->usage->output_tokens : 0;
    c.incomplete_reason = incomplete_from_stop(rec->stop_reason);
    return c;
}

BoxedStream stream(StreamArgs args) { return std::make_unique<Stream>(std::move(args)); }

}  // namespace tarnwick::llm::anthropic

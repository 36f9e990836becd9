#include "core/llm/stream_base.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/llm/llm.h"
#include "core/llm/sse.h"

namespace tarnwick::llm::detail {

std::optional<StreamEvent> QueueStream::next() {
    while (queue_.empty() && !ending_) step();
    if (queue_.empty()) return std::nullopt;
    StreamEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
}

void QueueStream::end_error(std::string message) {
    queue_.push_back(event::Error{std::move(message)});
    ending_ = true;
}

void QueueStream::end_done(event::Done done) {
    queue_.push_back(std::move(done));
    ending_ = true;
}

SseStream::SseStream() = default;
SseStream::~SseStream() = default;

std::optional<HttpResponse> SseStream::sent(Result<HttpResponse> reply) {
    if (!reply) {
        end_error("request failed: " + error_chain_text(reply.error()));
        return std::nullopt;
    }
    return std::move(*reply);
}

void SseStream::step() {
    if (!resp_) {
        auto r = open();
        if (!r) {
            if (!ending()) end_error("request failed");
            return;
        }
        resp_.emplace(std::move(*r));
        if (resp_->status() < 200 || resp_->status() > 299)
            return end_error(fmt::format("{} {}: {}", label(), net::status_text(resp_->status()), error_body_text(*resp_)));
        on_reply(*resp_);
        sse_ = std::make_unique<SseBody>(*resp_);
        return;
    }
    auto ev = sse_->next();
    if (!ev) return end_error("sse: " + ev.error().message());
    if (!*ev) return on_body_end();
    on_event(**ev);
}

std::string error_body_text(HttpResponse& response) {
    auto body = response.read_all(kErrorBodyCap, true);
    if (!body) return std::string();
    return text::from_utf8_lossy(*body);
}

nlohmann::json chat_tools_json(const std::vector<ToolSpec>& tools) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& t : tools)
        arr.push_back({{"function",
                        {{"description", t.description},
                         {"name", t.name},
                         {"parameters", t.parameters ? *t.parameters : nlohmann::json::object()}}},
                       {"type", "function"}});
    return arr;
}

std::optional<std::string> incomplete_from_finish(const std::optional<std::string>& finish) {
    if (finish && *finish == "length") return std::string("max_output_tokens");
    if (finish && *finish == "content_filter") return std::string("content_filter");
    return std::nullopt;
}

nlohmann::json temperature_json(float t) {
    if (!std::isfinite(t)) return nullptr;
    return static_cast<double>(t);
}

}  // namespace tarnwick::llm::detail

// Internal scaffolding shared by the streaming clients.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/llm/http.h"
#include "core/llm/sse.h"
#include "core/llm/types.h"

namespace tarnwick::llm::detail {

// Largest error body kept for an error text; the rest is dropped.
inline constexpr std::size_t kErrorBodyCap = 64 * 1024;
// Largest non-streamed reply body accepted.
inline constexpr std::size_t kReplyBodyCap = 32 * 1024 * 1024;
// Highest tool-call index a stream accepts; a higher one ends the stream.
inline constexpr std::uint64_t kMaxToolCallIndex = 255;

// A stream whose subclass prepares items in steps; after a Done or an Error
// it ends, and every later pull reports the end.
class QueueStream : public EventStream {
public:
    std::optional<StreamEvent> next() override;

protected:
    // Prepares the next items (or ends). Called only while not ending.
    virtual void step() = 0;
    void emit(StreamEvent e) { queue_.push_back(std::move(e)); }
    void end_error(std::string message);
    void end_done(event::Done done);
    bool ending() const { return ending_; }

private:
    std::deque<StreamEvent> queue_;
    bool ending_ = false;
};

// A stream of server-sent events answering one request, the machinery the
// provider streams share: the request is sent on the first pull; a reply
// outside 2xx ends the stream with "<label> <status>: <error body>"; then
// each event goes to the provider, and the end of the body to `on_body_end`.
class SseStream : public QueueStream {
public:
    ~SseStream() override;

protected:
    SseStream();
    // Sends the request. On failure the provider ends the stream itself
    // (usually through `sent`) and returns nullopt.
    virtual std::optional<HttpResponse> open() = 0;
    // The service as named in a status error: "Anthropic", "Azure OpenAI", ...
    virtual std::string label() const = 0;
    // The accepted reply, before its events are read.
    virtual void on_reply(const HttpResponse&) {}
    virtual void on_event(const SseEvent& event) = 0;
    virtual void on_body_end() = 0;

    // The reply of a request, or nullopt after ending the stream with
    // "request failed: <why>".
    std::optional<HttpResponse> sent(Result<HttpResponse> reply);

private:
    void step() final;

    std::optional<HttpResponse> resp_;
    std::unique_ptr<SseBody> sse_;
};

// Error body of a reply outside 2xx as text: capped, invalid UTF-8 replaced,
// the empty text when it cannot be read.
std::string error_body_text(HttpResponse& response);

// Chat completions "tools": one {"function": {...}, "type": "function"} per tool.
nlohmann::json chat_tools_json(const std::vector<ToolSpec>& tools);

// "max_output_tokens" for a finish reason "length", "content_filter" for
// "content_filter", nothing for any other.
std::optional<std::string> incomplete_from_finish(const std::optional<std::string>& finish_reason);

// JSON number for a 32-bit temperature: widened to 64 bits; null when not finite.
nlohmann::json temperature_json(float t);

}  // namespace tarnwick::llm::detail

// Shared value types of the language-model clients: the conversation sent to a
// model, the items a reply stream yields, and the result of a whole call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick::llm {

enum class Role : std::uint8_t { System = 0, User = 1, Assistant = 2, Tool = 3 };

// "system", "user", "assistant" or "tool".
const char* role_word(Role role);

struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text, kept exactly as produced
    bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
    Role role = Role::User;
    std::string content;
    std::vector<ToolCall> tool_calls;
    std::optional<std::string> tool_call_id;
};

struct ToolSpec {
    std::string name;
    std::string description;
    std::shared_ptr<const nlohmann::json> parameters;  // input schema; null pointer = {}
};

struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::vector<ToolSpec> tools;
    std::optional<std::string> thread_id;
    std::optional<std::string> usage_kind;
    std::optional<std::string> reasoning_effort;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
};

namespace event {
struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
};
struct ToolCallDone {
    ToolCall call;
    bool operator==(const ToolCallDone&) const = default;
};
struct Started {
    bool operator==(const Started&) const = default;
};
struct Done {
    std::optional<std::string> incomplete_reason;
    std::uint32_t output_tokens = 0;
    std::uint32_t input_tokens = 0;
    std::uint32_t cached_tokens = 0;
    bool operator==(const Done&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
}  // namespace event

using StreamEvent =
    std::variant<event::TextDelta, event::ToolCallDone, event::Started, event::Done, event::Error>;

// A pull stream of reply items. next() blocks on the network and gives
// nullopt once the stream has ended; after a Done or an Error it always ends.
// Dropping the stream abandons the request in flight.
class EventStream {
public:
    virtual ~EventStream() = default;
    virtual std::optional<StreamEvent> next() = 0;
};
using BoxedStream = std::unique_ptr<EventStream>;

struct Completion {
    std::string text;
    std::uint32_t output_tokens = 0;
    // Set when the endpoint said the reply stopped early: "max_output_tokens"
    // (the token budget ran out) or "content_filter". The text is kept.
    std::optional<std::string> incomplete_reason;
};

}  // namespace tarnwick::llm

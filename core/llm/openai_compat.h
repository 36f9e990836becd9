// OpenAI-compatible endpoints: the managed gateway, plain endpoints with a
// key, and bring-your-own-key endpoints. Non-streamed chat completions with
// retries, and the chat completions and responses streams.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/llm/provider.h"
#include "core/llm/types.h"

namespace tarnwick::llm::openai_compat {

struct AssistantMessage {
    std::optional<std::string> content;
    std::optional<std::string> reasoning_content;
};
struct NonStreamChoice {
    AssistantMessage message;
    std::optional<std::string> finish_reason;  // read leniently
};
struct Usage {
    std::uint32_t completion_tokens = 0;
};
struct NonStreamResponse {
    std::vector<NonStreamChoice> choices;
    std::optional<Usage> usage;
};

Result<NonStreamResponse> read_non_stream_response(std::string_view body);
// A non-streamed reply of the Responses interface: the text of its message
// items, its output token count, and why it stopped short when it did.
Result<Completion> read_responses_completion(std::string_view body);

// Address of a path on the endpoint ("chat/completions", "responses").
std::string endpoint_url(const OpenAiCompatArm& arm, std::string_view path);

Result<Completion> complete(const LlmProvider& provider, const OpenAiCompatArm& arm, std::string_view model,
                            std::string_view prompt, std::uint32_t max_tokens);

struct StreamArgs {
    std::string model;
    std::vector<ChatMessage> messages;
    std::vector<ToolSpec> tools;
    std::string address;
    std::string api_key;
    std::optional<std::string> reasoning_effort;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::shared_ptr<HttpClient> client;
    std::string endpoint_label;
    // Responses interface only.
    std::optional<std::string> thread_id;
    std::optional<std::string> hashed_user;
    std::optional<std::string> usage_kind;
    bool gateway = false;
    std::shared_ptr<AccessTokenSource> session;
};

BoxedStream stream_chat_completions(StreamArgs args);
BoxedStream stream_responses(StreamArgs args);

// At most 64 bytes: the key text itself, or its first whole characters up
// to byte 47, "-" and the FNV-1a 64-bit hash of the whole key text.
std::string prompt_cache_key(std::string_view thread_id, const std::optional<std::string>& hashed_user);

}  // namespace tarnwick::llm::openai_compat

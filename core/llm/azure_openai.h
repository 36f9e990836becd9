// Azure OpenAI chat completions on a deployment: the non-streamed call, the
// stream, and the typed records both read.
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

namespace tarnwick::llm::azure_openai {

struct AssistantMessage {
    std::optional<std::string> content;
};
struct NonStreamChoice {
    AssistantMessage message;
    std::optional<std::string> finish_reason;  // read leniently
};
struct Usage {
    std::uint32_t completion_tokens = 0;
};
struct NonStreamResp {
    std::vector<NonStreamChoice> choices;
    std::optional<Usage> usage;
};

Result<NonStreamResp> read_non_stream_resp(std::string_view body);

// Streamed chunk records.
struct ChunkToolFn {
    std::optional<std::string> name;
    std::optional<std::string> arguments;
};
struct ChunkToolCall {
    std::uint32_t index = 0;
    std::optional<std::string> id;
    std::optional<ChunkToolFn> function;
};
struct ChunkDelta {
    std::optional<std::string> content;
    std::optional<std::vector<ChunkToolCall>> tool_calls;
};
struct ChunkChoice {
    ChunkDelta delta;
    std::optional<std::string> finish_reason;
};
struct ChatChunk {
    std::vector<ChunkChoice> choices;
    std::optional<Usage> usage;
};

Result<ChatChunk> read_chat_chunk(std::string_view data);

// Endpoint without trailing "/", "/openai/deployments/", the deployment,
// "/chat/completions?api-version=", the version; deployment and version are
// percent-encoded so that they cannot change the address's shape.
std::string deployment_url(std::string_view endpoint, std::string_view deployment, std::string_view api_version);

Result<Completion> complete(const LlmProvider& provider, const AzureOpenAiArm& arm, std::string_view model,
                            std::string_view prompt, std::uint32_t max_tokens);

struct StreamArgs {
    std::string address;
    std::string api_key;
    std::vector<ChatMessage> messages;
    std::vector<ToolSpec> tools;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::shared_ptr<HttpClient> client;
};

BoxedStream stream(StreamArgs args);

}  // namespace tarnwick::llm::azure_openai

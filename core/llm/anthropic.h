// Anthropic Messages API: the non-streamed call and the stream.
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

namespace tarnwick::llm::anthropic {

struct ContentBlock {
    std::optional<std::string> text;
};
struct Usage {
    std::uint32_t output_tokens = 0;
};
struct NonStreamResp {
    std::vector<ContentBlock> content;
    std::optional<Usage> usage;
    std::optional<std::string> stop_reason;  // read leniently
};

Result<NonStreamResp> read_non_stream_resp(std::string_view body);

// Base address without its trailing "/" characters, then "/v1/messages".
std::string messages_url(std::string_view base_url);

Result<Completion> complete(const LlmProvider& provider, const AnthropicArm& arm, std::string_view model,
                            std::string_view prompt, std::uint32_t max_tokens);

struct StreamArgs {
    std::string model;
    std::vector<ChatMessage> messages;
    std::vector<ToolSpec> tools;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::string address;
    std::string api_key;
    std::shared_ptr<HttpClient> client;
};

BoxedStream stream(StreamArgs args);

}  // namespace tarnwick::llm::anthropic

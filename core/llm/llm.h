// The calls the rest of the system makes to a language model, and the
// helpers callers apply to what comes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/llm/provider.h"
#include "core/llm/types.h"

namespace tarnwick::llm {

// One prompt in, one reply out (not streamed). Traced.
Result<Completion> complete(const LlmProvider& provider, std::string_view model, std::string_view prompt,
                            std::uint32_t max_tokens);

// Error code of a reply cut short (token limit, content filter).
inline constexpr const char* kIncompleteResponse = "incomplete_response";

// Streams one user message and joins the text. A reply that ended early
// fails with code kIncompleteResponse and the text
// "AI response incomplete: <reason> (<n> output tokens)".
Result<Completion> complete_streamed(const LlmProvider& provider, std::string_view model, std::string_view prompt,
                                     std::optional<std::string> reasoning_effort, std::uint32_t max_tokens);
Result<Completion> complete_streamed_messages(const LlmProvider& provider, std::string_view model,
                                              std::vector<ChatMessage> messages,
                                              std::optional<std::string> reasoning_effort, std::uint32_t max_tokens);

// The error's text followed by each cause's text, joined by ": ".
std::string error_chain_text(const Error& e);

// Chat completions wire form of a conversation.
nlohmann::json chat_messages_json(const std::vector<ChatMessage>& messages);

// "u" + hex SHA-256 of the trimmed, ASCII-lower-cased address.
std::string hashed_user_id(std::string_view email);

// The hashed identifier of the first usable e-mail line of an identity file.
std::optional<std::string> identity_user_hash(const std::string& identity_path);

// Rank 0..6 of "none" .. "max"; nullopt for any other text.
std::optional<int> reasoning_effort_rank(std::string_view word);

// Removes a Markdown code fence around a reply. The result views `reply`.
std::string_view strip_code_fences(std::string_view reply);

// Sign-in, session or rate-limit failures that a quick retry will not cure.
bool is_account_or_quota_error(const Error& e);
// The provider refused the prompt under a content policy.
bool is_content_filter_error(const Error& e);

}  // namespace tarnwick::llm

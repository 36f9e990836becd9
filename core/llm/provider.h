// The language-model provider: built from the settings for each piece of
// model work, it carries everything a call needs except what the call
// supplies itself (model, prompt or conversation, budget, effort).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "core/llm/http.h"
#include "core/llm/types.h"

namespace tarnwick::llm {

// Effort setting of a bring-your-own-key endpoint.
struct ByokEffort {
    enum class Kind { Off, Auto, Fixed } kind = Kind::Off;
    std::string word;  // Fixed only, lower-cased
};

enum class ByokApi { ChatCompletions, Responses };

struct ByokSettings {
    ByokEffort reasoning_effort;
    std::optional<std::string> min_reasoning_effort;
    ByokApi api = ByokApi::ChatCompletions;
};

// The members of the settings that choose and address the provider.
struct LlmSettings {
    std::string llm_provider = "tarnwick_gateway";
    std::string llm_base_url;
    std::string llm_api_version = "2024-02-01";
    std::string identity_path;
    std::optional<ByokSettings> byok;
};

// Error codes of a sign-in failure; the text is the failure's own.
inline constexpr const char* kSignInNotSignedIn = "sign_in.not_signed_in";
inline constexpr const char* kSignInRevoked = "sign_in.revoked";
inline constexpr const char* kSignInTransient = "sign_in.transient";

// The access token of the signed-in session, for the managed gateway.
// Failures carry one of the sign-in error codes above.
class AccessTokenSource {
public:
    virtual ~AccessTokenSource() = default;
    // The stored token while it is fresh, else a renewed one.
    virtual Result<std::string> current_access_token() = 0;
    // A renewed token (or one another caller renewed meanwhile).
    virtual Result<std::string> force_refresh() = 0;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// What a provider needs besides the settings.
struct ProviderDeps {
    // Null: the account session of this machine (session.json).
    std::shared_ptr<AccessTokenSource> session;
    HttpOptions http;
    Sleeper sleep;  // pauses between retries; null sleeps for real
};

struct AnthropicArm {
    std::string api_key;
    std::string base_url;
};
struct AzureOpenAiArm {
    std::string api_key;
    std::string endpoint;
    std::string api_version;
};
struct OpenAiCompatArm {
    std::string api_key;
    std::string base_url;
    std::optional<std::string> identity_path;
    std::optional<ByokSettings> byok;
    bool gateway = false;
};

class LlmProvider {
public:
    std::variant<AnthropicArm, AzureOpenAiArm, OpenAiCompatArm> arm;
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<AccessTokenSource> session;
    Sleeper sleep;

    // "anthropic", "azure_openai", "byok" or "openai_compat".
    std::string label() const;
    // "OpenAI-compat" or "BYOK endpoint".
    std::string endpoint_label() const;

    // Starts a streamed call; nothing is sent until the first next().
    BoxedStream stream(ChatRequest request) const;
};

inline constexpr const char* kByokUnavailable =
    "Tarnwick's AI is off because ~/.tarnwick/byok.toml has a problem. Ask your admin to fix or remove it.";

Result<LlmProvider> llm_provider_from_config(std::string api_key, const LlmSettings& settings,
                                             ProviderDeps deps = {});

}  // namespace tarnwick::llm

namespace tarnwick::config {
struct Config;
}

namespace tarnwick::llm {

// The members of the shared settings that choose the provider.
LlmSettings llm_settings(const config::Config& cfg);
Result<LlmProvider> llm_provider_from_config(std::string api_key, const config::Config& cfg, ProviderDeps deps = {});

}  // namespace tarnwick::llm

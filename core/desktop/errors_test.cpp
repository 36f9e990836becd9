#include "core/desktop/errors.h"

#include <gtest/gtest.h>

#include "core/llm/provider.h"

namespace tarnwick::errors {
namespace {

const std::string kDomain = "tarnwick.example";

TEST(UserErrorTexts, EachFailureGetsItsSentence) {
    const std::string refused_key =
        "Your organization's AI endpoint refused Tarnwick's API key. Ask your admin to check api_key in "
        "~/.tarnwick/byok.toml.";
    const std::string rejected =
        "Your organization's AI endpoint rejected the request. Ask your admin to check the settings in "
        "~/.tarnwick/byok.toml.";
    const std::string trouble = "Your organization's AI endpoint is having trouble right now. Try again shortly.";
    const std::string failed = "Tarnwick couldn't complete that request. Please try again.";
    const std::string interrupted = "The connection to Tarnwick was interrupted. Check your connection and try again.";
    const std::string unreachable =
        "Tarnwick can't reach its servers. Check your internet connection. If you're on a work network, it may be "
        "blocking tarnwick.example.";
    struct Case {
        std::string text, want;
    } cases[] = {
        {"BYOK endpoint error 401: {\"error\":\"bad key\"}", refused_key},
        {"BYOK endpoint error 403: no", refused_key},
        {"BYOK endpoint error 404: {}",
         "Your organization's AI endpoint does not know the model Tarnwick asked for. Ask your admin to check base_url "
         "and the model names in ~/.tarnwick/byok.toml."},
        {"BYOK endpoint error 429: slow down",
         "Your organization's AI endpoint is limiting requests right now. Wait a few seconds and try again."},
        {"BYOK endpoint error 503: down", trouble},
        {"BYOK endpoint error 500: down", trouble},
        {"BYOK endpoint error 418: teapot", rejected},
        {"BYOK endpoint returned 401", rejected},
        {"BYOK endpoint error timeout", rejected},
        {"BYOK endpoint error 400: content_filter triggered",
         "Tarnwick couldn't process that request because it was blocked by the AI safety filter. Try rephrasing it."},
        {"No LLM API key configured",
         "Tarnwick's AI is off because ~/.tarnwick/byok.toml has a problem. Ask your admin to fix or remove it."},
        {"gateway: peak load", "Tarnwick's AI service is busy right now — wait a few seconds and try again."},
        {"HTTP 429 Too Many Requests", "You're going a little fast — wait a few seconds and try again."},
        {"Unauthorized", "Your session has expired. Please sign in again."},
        {"could not reach authentication service", unreachable},
        {"error sending request for url (http://127.0.0.1:3333/inline/read) [connect]", failed},
        {"error sending request for url (https://api.tarnwick.example/v1/chat) [connect]", unreachable},
        {"error sending request for url (https://api.other.example/v1/chat) [connect]", failed},
        {"Request failed: broken pipe", interrupted},
        {"sse: stream ended", interrupted},
        {"upstream returned 502 Bad Gateway",
         "Tarnwick's AI service is temporarily unavailable. Please try again shortly."},
        {"HTTP502", failed},
        {"", failed},
    };
    for (const auto& c : cases) EXPECT_EQ(user_message(c.text, kDomain), c.want) << c.text;
}

TEST(UserErrorTexts, KindsAndContexts) {
    Error transient("session expired", llm::kSignInTransient);
    EXPECT_FALSE(is_auth_error(transient));
    Error wrapped("401 Unauthorized");
    wrapped.context("refreshing the session");
    EXPECT_TRUE(is_auth_error(wrapped));
    EXPECT_EQ(match_text(wrapped), "refreshing the session: 401 unauthorized");
    EXPECT_TRUE(is_rate_limited(Error("Rate limit reached")));
    EXPECT_EQ(domain_of("https://user@API.Tarnwick.example:8443/v1"), "api.tarnwick.example");
}

}  // namespace
}  // namespace tarnwick::errors

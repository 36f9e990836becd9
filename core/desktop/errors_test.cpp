#include "core/desktop/errors.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/llm/llm.h"
#include "core/llm/provider.h"
#include "testing/fake_model_server.h"
#include "testing/loopback.h"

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

// A user of their own endpoint is told which endpoint failed and what to
// change in byok.toml, for each way the endpoint can fail. The failures are
// the model client's own, against a fake endpoint that fails as real ones
// do; the same texts for a service user keep the service's words.
TEST(UserErrorTexts, OwnEndpointFailuresNameTheEndpointAndWhatToChange) {
    using namespace std::chrono_literals;
    testing::FakeModelServer model;
    const std::string refused_at =
        "http://127.0.0.1:" + std::to_string(testing::reserved_loopback_port()) + "/v1";
    struct Case {
        std::string name;
        testing::FakeModelServer::Behaviour behaviour;
        byok::Api api;
        bool refused;  // the base_url names a port where nothing listens
        std::string want;
    };
    const std::string file = "~/.tarnwick/byok.toml";
    const std::string at = "Your model endpoint at " + model.base_url() + "/v1";
    const std::vector<Case> cases = {
        {"wrong key", {.api_key = "right"}, byok::Api::Responses, false,
         at + " refused the API key. Check api_key in " + file + "."},
        {"chat completions on a Responses-only endpoint", {.responses_only = true}, byok::Api::ChatCompletions, false,
         at + " does not know the model or the address Tarnwick asked for. Check chat_model, background_model and "
              "base_url in " + file + "."},
        {"a page that is not the API", {.malformed = true}, byok::Api::Responses, false,
         at + " sent a reply Tarnwick can't read. Check that base_url in " + file +
             " is the address of its API and that api matches what it serves (chat_completions or responses)."},
        {"a page that is not the API, chat completions", {.malformed = true}, byok::Api::ChatCompletions, false,
         at + " sent a reply Tarnwick can't read. Check that base_url in " + file +
             " is the address of its API and that api matches what it serves (chat_completions or responses)."},
        {"slower than the time-out", {.first_byte_delay = 3s}, byok::Api::Responses, false,
         at + " did not answer in time. Check that it is running and not overloaded, or point base_url in " + file +
             " at a faster one."},
        {"nothing listening", {}, byok::Api::Responses, true,
         "Tarnwick can't connect to your model endpoint at " + refused_at +
             ". Check that it is running, or fix base_url in " + file + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model.set_behaviour(c.behaviour);
        llm::LlmSettings s;
        s.llm_provider = "byok";
        s.llm_base_url = c.refused ? refused_at : model.base_url() + "/v1";
        s.byok = llm::ByokSettings{};
        s.byok->api = c.api;
        llm::ProviderDeps deps;
        deps.http.total_timeout = 1s;
        auto p = llm::llm_provider_from_config("wrong", s, std::move(deps));
        ASSERT_TRUE(p) << p.error().to_string();
        llm::ChatRequest req;
        req.model = "m";
        req.messages = {{llm::Role::User, "Hi", {}, std::nullopt}};
        auto stream = p->stream(std::move(req));
        std::optional<std::string> failure;
        while (auto ev = stream->next())
            if (auto* e = std::get_if<llm::event::Error>(&*ev)) failure = e->message;
        ASSERT_TRUE(failure);
        const ModelEndpoint own{ModelEndpoint::Kind::Own, s.llm_base_url};
        EXPECT_EQ(user_message(*failure, kDomain, own), c.want) << *failure;
        // An organisation's endpoint and the service keep their words.
        const ModelEndpoint org{ModelEndpoint::Kind::Organisation, s.llm_base_url};
        EXPECT_EQ(user_message(*failure, kDomain, org), user_message(*failure, kDomain)) << *failure;
        EXPECT_EQ(user_message(*failure, kDomain, ModelEndpoint{}), user_message(*failure, kDomain)) << *failure;
    }
}

TEST(UserErrorTexts, OwnEndpointWordsForStatusesAndTheFile) {
    const ModelEndpoint own{ModelEndpoint::Kind::Own, "http://gpu.lan:8000/v1"};
    const std::string at = "Your model endpoint at http://gpu.lan:8000/v1";
    struct Case {
        std::string text, want;
    } cases[] = {
        {"BYOK endpoint 429 Too Many Requests: slow",
         at + " is limiting requests right now. Wait a few seconds and try again; if it keeps happening, raise the "
              "endpoint's limit or point base_url in ~/.tarnwick/byok.toml at another one."},
        {"BYOK endpoint error 503: down",
         at + " is having trouble right now (it answered 503). Try again shortly, or check the server behind base_url "
              "in ~/.tarnwick/byok.toml."},
        {"BYOK endpoint error 403: no", at + " refused the API key. Check api_key in ~/.tarnwick/byok.toml."},
        {"BYOK endpoint error 418: teapot",
         at + " rejected the request. Check base_url, api and chat_model in ~/.tarnwick/byok.toml."},
        {"sse: Transport error: Transferred a partial file",
         "The connection to your model endpoint at http://gpu.lan:8000/v1 broke off before its answer was whole. Try "
         "again; if it keeps happening, check the endpoint behind base_url in ~/.tarnwick/byok.toml."},
        {"sse: Parse error: line longer than 1048576 bytes",
         at + " sent a reply Tarnwick can't read. Check that base_url in ~/.tarnwick/byok.toml is the address of its "
              "API and that api matches what it serves (chat_completions or responses)."},
        {std::string(llm::kByokUnavailable),
         "Tarnwick's AI is off because ~/.tarnwick/byok.toml has a problem. Fix the file or remove it."},
        // Not the model call's failures: the usual sentences.
        {"BYOK endpoint error 400: content_filter triggered",
         "Tarnwick couldn't process that request because it was blocked by the AI safety filter. Try rephrasing it."},
        {"error sending request for url (http://127.0.0.1:7777/inline) [connect]",
         user_message("error sending request for url (http://127.0.0.1:7777/inline) [connect]", kDomain)},
    };
    for (const auto& c : cases) EXPECT_EQ(user_message(c.text, kDomain, own), c.want) << c.text;
    // A file that does not read: the user who wrote it fixes it; on an
    // organisation's machine, or without byok.toml, the administrator does.
    EXPECT_EQ(byok_unavailable_message(own),
              "Tarnwick's AI is off because ~/.tarnwick/byok.toml has a problem. Fix the file or remove it.");
    EXPECT_EQ(byok_unavailable_message({ModelEndpoint::Kind::Organisation, own.base_url}), llm::kByokUnavailable);
    EXPECT_EQ(byok_unavailable_message({}), llm::kByokUnavailable);
}

}  // namespace
}  // namespace tarnwick::errors

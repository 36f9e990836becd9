#include "core/llm/openai_compat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/llm/llm_test_util.h"
#include "testing/fake_model_server.h"
#include "testing/loopback.h"

namespace tarnwick::llm {
namespace {

using testing::FakeModelServer;
using testing::FakeReply;
namespace fake = testing::fake_llm;
using namespace test;

ByokSettings byok_fixed(std::string word, std::optional<std::string> floor = std::nullopt,
                        byok::Api api = byok::Api::ChatCompletions) {
    ByokSettings b;
    b.reasoning_effort = {ByokEffort::Kind::Fixed, std::move(word)};
    b.min_reasoning_effort = std::move(floor);
    b.api = api;
    return b;
}

TEST(OpenAiCompatUrl, TrailingSlashesV1AndByok) {
    struct Case {
        std::string base;
        bool byok;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"https://h", false, "https://h/v1/chat/completions"},
        {"https://h///", false, "https://h/v1/chat/completions"},
        {"https://h/v1", false, "https://h/v1/chat/completions"},
        {"https://h/v1/", false, "https://h/v1/chat/completions"},
        {"https://h/api", false, "https://h/api/v1/chat/completions"},
        {"https://h/v1beta", false, "https://h/v1beta/v1/chat/completions"},
        {"https://h/V1", false, "https://h/V1/v1/chat/completions"},
        {"https://h/openai/", true, "https://h/openai/chat/completions"},
        {"", false, "/v1/chat/completions"},
        {"//", true, "/chat/completions"},
    };
    for (const auto& c : cases) {
        OpenAiCompatArm arm;
        arm.base_url = c.base;
        if (c.byok) arm.byok = ByokSettings{};
        EXPECT_EQ(openai_compat::endpoint_url(arm, "chat/completions"), c.want) << c.base;
    }
}

TEST(OpenAiCompatComplete, BodyAndAuthorizationPerEndpointKind) {
    FakeModelServer server;
    auto session = std::make_shared<ScriptedSession>();
    struct Case {
        std::string name;
        std::string key;
        std::string api_key;
        std::optional<ByokSettings> byok;
        std::string body;
        std::optional<std::string> auth;
    };
    const std::string plain = R"({"max_completion_tokens":1024,"messages":[{"content":"Hi","role":"user"}],"model":"m1"})";
    auto with_effort = [](std::string w) {
        return R"({"max_completion_tokens":1024,"messages":[{"content":"Hi","role":"user"}],"model":"m1","reasoning_effort":")" +
               w + "\"}";
    };
    ByokSettings auto_effort;
    auto_effort.reasoning_effort.kind = ByokEffort::Kind::Auto;
    auto_effort.min_reasoning_effort = "high";
    const std::vector<Case> cases = {
        {"plain with key", "openai_compat", "sk-1", std::nullopt, plain, "Bearer sk-1"},
        {"plain without key", "openai", "", std::nullopt, plain, std::nullopt},
        {"gateway uses the session", "tarnwick_gateway", "placeholder", std::nullopt, plain, "Bearer tok-1"},
        {"byok fixed", "byok", "bk", byok_fixed("high"), with_effort("high"), "Bearer bk"},
        {"byok raised to floor", "byok", "bk", byok_fixed("low", "high"), with_effort("high"), "Bearer bk"},
        {"byok above floor", "byok", "bk", byok_fixed("high", "medium"), with_effort("high"), "Bearer bk"},
        {"byok equal to floor", "byok", "bk", byok_fixed("xhigh", "xhigh"), with_effort("xhigh"), "Bearer bk"},
        {"byok unranked word kept", "byok", "bk", byok_fixed("High", "max"), with_effort("High"), "Bearer bk"},
        {"byok none", "byok", "bk", byok_fixed("none"), with_effort("none"), "Bearer bk"},
        {"byok without fixed effort", "byok", "bk", auto_effort, plain, "Bearer bk"},
    };
    for (const auto& c : cases) {
        ProviderDeps deps;
        deps.session = session;
        auto p = make_provider(c.key, server.base_url(), c.api_key, c.byok, deps);
        auto r = complete(p, "m1", "Hi", 1024);
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        EXPECT_EQ(r->text, "Hello from the fake model") << c.name;
        auto req = server.requests().back();
        EXPECT_EQ(req.body, c.body) << c.name;
        EXPECT_EQ(req.header("authorization"), c.auth) << c.name;
        EXPECT_EQ(req.header("content-type"), "application/json") << c.name;
        EXPECT_EQ(req.target, c.byok ? "/chat/completions" : "/v1/chat/completions") << c.name;
    }
}

// An endpoint of byok.toml set to the Responses interface gets the
// non-streamed calls there too: against an endpoint that serves nothing
// else, background work still gets its answer.
TEST(OpenAiCompatComplete, ByokResponsesSendsNonStreamedCallsToTheResponsesInterface) {
    FakeModelServer server;
    server.set_behaviour({.responses_only = true});
    ByokSettings auto_effort;
    auto_effort.api = byok::Api::Responses;
    struct Case {
        std::string name;
        ByokSettings byok;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"no effort", auto_effort,
         R"({"input":[{"content":"Hi","role":"user"}],"max_output_tokens":64,"model":"m1","store":false})"},
        {"fixed effort raised to its floor", byok_fixed("low", "high", byok::Api::Responses),
         R"({"input":[{"content":"Hi","role":"user"}],"max_output_tokens":64,"model":"m1","reasoning":{"effort":"high"},"store":false})"},
    };
    for (const auto& c : cases) {
        auto p = make_provider("byok", server.base_url(), "bk", c.byok);
        auto r = complete(p, "m1", "Hi", 64);
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        EXPECT_EQ(r->text, "Hello from the fake model") << c.name;
        EXPECT_EQ(r->output_tokens, 5u) << c.name;
        EXPECT_FALSE(r->incomplete_reason) << c.name;
        const auto req = server.requests().back();
        EXPECT_EQ(req.target, "/responses") << c.name;
        EXPECT_EQ(req.body, c.body) << c.name;
        EXPECT_EQ(req.header("authorization"), "Bearer bk") << c.name;
    }
    // The chat completions form of the same endpoint is refused, as the
    // endpoint itself would: only the setting decides.
    auto chat = make_provider("byok", server.base_url(), "bk", ByokSettings{});
    auto refused = complete(chat, "m1", "Hi", 64);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("BYOK endpoint error 404"), std::string::npos)
        << refused.error().to_string();
}

TEST(OpenAiCompatComplete, ResponsesRepliesAreReadWholeOrRefused) {
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::string> text;  // none: the reply is refused
        std::optional<std::string> incomplete;
    };
    const std::vector<Case> cases = {
        {"text of every message part, reasoning items skipped",
         R"({"output":[{"type":"reasoning","summary":[]},{"type":"message","content":[{"type":"output_text","text":"a"},{"type":"refusal","refusal":"x"},{"type":"output_text","text":"b"}]},{"type":"message","content":[{"type":"output_text","text":"c"}]}],"usage":{"output_tokens":3}})",
         "abc", std::nullopt},
        {"cut by the budget",
         R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[{"type":"message","content":[{"type":"output_text","text":"par"}]}]})",
         "par", "max_output_tokens"},
        {"no output list", R"({"choices":[]})", std::nullopt, std::nullopt},
        {"not an object", R"([1])", std::nullopt, std::nullopt},
        {"not JSON", "<html></html>", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = openai_compat::read_responses_completion(c.body);
        if (!c.text) {
            EXPECT_FALSE(r) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        EXPECT_EQ(r->text, *c.text) << c.name;
        EXPECT_EQ(r->incomplete_reason, c.incomplete) << c.name;
    }
}

TEST(OpenAiCompatComplete, PromptIsEscapedAndNonAsciiKeptAsUtf8) {
    FakeModelServer server;
    auto p = make_provider("openai_compat", server.base_url());
    const std::string prompt = "say \"hi\"\\ \n\t\xC3\xA9";
    ASSERT_TRUE(complete(p, "m", prompt, 0));
    auto body = server.requests().back().body;
    EXPECT_NE(body.find(R"("content":"say \"hi\"\\ \n\t)" "\xC3\xA9" R"(")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("max_completion_tokens":0)"), std::string::npos);
}

TEST(OpenAiCompatComplete, RetriesTransientFailuresWithDoublingPauses) {
    FakeModelServer server;
    Pauses pauses;
    ProviderDeps deps;
    deps.sleep = pauses.sleeper();
    auto p = make_provider("openai_compat", server.base_url(), "k", std::nullopt, deps);
    LogCapture logs;
    for (int i = 0; i < 3; ++i) server.push(fake::json_reply(503, "busy"));
    server.push(fake::json_reply(200, fake::chat_completion_body("ok", 3)));
    auto r = complete(p, "m", "p", 10);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->text, "ok");
    EXPECT_EQ(pauses.ms, (std::vector<long>{500, 1000, 2000}));
    auto warns = logs.warnings();
    ASSERT_EQ(warns.size(), 3u);
    EXPECT_NE(warns[0].find("transient LLM completion failure — retrying: OpenAI-compat error 503 Service Unavailable: busy"),
              std::string::npos);
    EXPECT_NE(warns[0].find("attempt=1 backoff_ms=500"), std::string::npos);
    EXPECT_NE(warns[2].find("attempt=3 backoff_ms=2000"), std::string::npos);
}

TEST(OpenAiCompatComplete, GivesUpAfterFourAttempts) {
    struct Case {
        std::string name;
        FakeReply reply;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"server error", fake::json_reply(500, ""),
         "LLM completion request still failing after 4 attempts: OpenAI-compat error 500 Internal Server Error: "},
        {"unknown status", fake::json_reply(599, "x"),
         "LLM completion request still failing after 4 attempts: OpenAI-compat error 599 <unknown status code>: x"},
        {"body not JSON", fake::json_reply(200, "not json"),
         "LLM completion request still failing after 4 attempts: failed to read completion response: "},
    };
    for (const auto& c : cases) {
        FakeModelServer server;
        Pauses pauses;
        ProviderDeps deps;
        deps.sleep = pauses.sleeper();
        auto p = make_provider("openai_compat", server.base_url(), "k", std::nullopt, deps);
        for (int i = 0; i < 4; ++i) server.push(c.reply);
        auto r = complete(p, "m", "p", 10);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(error_chain_text(r.error()).starts_with(c.want)) << c.name << ": " << error_chain_text(r.error());
        EXPECT_EQ(server.request_count(), 4u) << c.name;
        EXPECT_EQ(pauses.ms.size(), 3u) << c.name;
    }
}

TEST(OpenAiCompatComplete, FinalFailuresEndAtOnce) {
    struct Case {
        std::string name;
        std::string key;
        int status;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"rate limited", "openai_compat", 429, "OpenAI-compat error 429 Too Many Requests: body"},
        {"byok not found", "byok", 404, "BYOK endpoint error 404 Not Found: body"},
        {"byok unauthorized, no renewal", "byok", 401, "BYOK endpoint error 401 Unauthorized: body"},
        {"plain unauthorized, no renewal", "openai_compat", 401, "OpenAI-compat error 401 Unauthorized: body"},
        {"redirect not followed", "openai_compat", 307, "OpenAI-compat error 307 Temporary Redirect: body"},
    };
    for (const auto& c : cases) {
        FakeModelServer server, elsewhere;
        auto session = std::make_shared<ScriptedSession>();
        Pauses pauses;
        ProviderDeps deps;
        deps.session = session;
        deps.sleep = pauses.sleeper();
        auto p = make_provider(c.key, server.base_url(), "secret-key",
                               c.key == "byok" ? std::optional(ByokSettings{}) : std::nullopt, deps);
        auto reply = fake::json_reply(c.status, "body");
        reply.headers.emplace_back("location", elsewhere.base_url() + "/v1/chat/completions");
        server.push(reply);
        auto r = complete(p, "m", "p", 10);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(error_chain_text(r.error()), c.want) << c.name;
        EXPECT_EQ(server.request_count(), 1u) << c.name;
        EXPECT_TRUE(pauses.ms.empty()) << c.name;
        EXPECT_EQ(session->refreshes, 0) << c.name;
        EXPECT_EQ(elsewhere.connection_count(), 0u) << c.name << ": the key must not reach another host";
    }
}

TEST(OpenAiCompatComplete, GatewayRenewsTheSessionOnceAfter401) {
    {
        FakeModelServer server;
        auto session = std::make_shared<ScriptedSession>();
        auto p = make_provider("tarnwick_gateway", server.base_url(), "x", std::nullopt, {session, {}, {}});
        server.push(fake::json_reply(401, "expired"));
        auto r = complete(p, "m", "p", 10);
        ASSERT_TRUE(r) << r.error().to_string();
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
        EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok-2");
        EXPECT_EQ(session->refreshes, 1);
    }
    {
        FakeModelServer server;
        auto session = std::make_shared<ScriptedSession>();
        auto p = make_provider("tarnwick_gateway", server.base_url(), "x", std::nullopt, {session, {}, {}});
        server.push(fake::json_reply(401, "expired"));
        server.push(fake::json_reply(401, "still"));
        auto r = complete(p, "m", "p", 10);
        ASSERT_FALSE(r);
        EXPECT_EQ(error_chain_text(r.error()), "OpenAI-compat error 401 Unauthorized: still");
        EXPECT_TRUE(is_account_or_quota_error(r.error()));
        EXPECT_EQ(session->refreshes, 1);
    }
    {
        FakeModelServer server;
        auto session = std::make_shared<ScriptedSession>();
        auto p = make_provider("tarnwick_gateway", server.base_url(), "x", std::nullopt, {session, {}, {}});
        server.push(fake::json_reply(401, "expired"));
        session->refreshed = "";
        struct Gone : ScriptedSession {
            Result<std::string> force_refresh() override { return fail("not signed in", kSignInNotSignedIn); }
        };
        auto gone = std::make_shared<Gone>();
        auto p2 = make_provider("tarnwick_gateway", server.base_url(), "x", std::nullopt, {gone, {}, {}});
        auto r = complete(p2, "m", "p", 10);
        ASSERT_FALSE(r);
        EXPECT_EQ(error_chain_text(r.error()), "authentication failed (session expired); please sign in again: not signed in");
    }
    {
        FakeModelServer server;
        auto session = std::make_shared<ScriptedSession>();
        session->signed_in = false;
        auto p = make_provider("tarnwick_gateway", server.base_url(), "x", std::nullopt, {session, {}, {}});
        auto r = complete(p, "m", "p", 10);
        ASSERT_FALSE(r);
        EXPECT_EQ(error_chain_text(r.error()), "not signed in");
        EXPECT_EQ(server.connection_count(), 0u);
    }
}

TEST(OpenAiCompatComplete, DrawsTextFromEveryChoice) {
    struct Case {
        std::string name;
        std::string body;
        std::string text;
        unsigned tokens;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty choices, no usage", R"({"choices":[]})", "", 0, ""},
        {"reasoning when content empty", R"({"choices":[{"message":{"content":"","reasoning_content":"ok"}}]})", "ok", 0, ""},
        {"content wins", R"({"choices":[{"message":{"content":"c","reasoning_content":"r"}},{"message":{"content":"d"}}]})",
         "cd", 0, ""},
        {"null content adds nothing", R"({"choices":[{"message":{"content":null}}],"usage":{"completion_tokens":0}})", "", 0, ""},
        {"empty despite tokens", R"({"choices":[{"message":{}}],"usage":{"completion_tokens":800}})", "", 0,
         "LLM returned empty content despite 800 completion tokens (likely reasoning consumed the whole max_tokens=800 "
         "budget — raise the budget or lower reasoning_effort)"},
    };
    for (const auto& c : cases) {
        FakeModelServer server;
        auto p = make_provider("openai_compat", server.base_url());
        server.push(fake::json_reply(200, c.body));
        auto r = complete(p, "m", "p", 800);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
            EXPECT_EQ(r->text, c.text) << c.name;
            EXPECT_EQ(r->output_tokens, c.tokens) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(error_chain_text(r.error()), c.error) << c.name;
            EXPECT_EQ(server.request_count(), 1u) << c.name;
        }
    }
}

TEST(OpenAiCompatComplete, TruncationByTheTokenLimitIsReported) {
    FakeModelServer server;
    auto p = make_provider("openai_compat", server.base_url());
    server.push(fake::json_reply(200, fake::chat_completion_body("cut sh", 10, "length")));
    auto r = complete(p, "m", "p", 10);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "cut sh");
    EXPECT_EQ(r->incomplete_reason, "max_output_tokens");
}

TEST(OpenAiCompatComplete, UnreachableEndpointIsRetriedThenReported) {
    const testing::ClosedLoopbackPort closed;
    const int port = closed.port();
    Pauses pauses;
    ProviderDeps deps;
    deps.sleep = pauses.sleeper();
    auto p = make_provider("openai_compat", "http://127.0.0.1:" + std::to_string(port), "k", std::nullopt, deps);
    auto r = complete(p, "m", "p", 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(error_chain_text(r.error()).starts_with("LLM completion request still failing after 4 attempts: request failed: "))
        << error_chain_text(r.error());
    EXPECT_EQ(pauses.ms.size(), 3u);
}

TEST(HttpClientPool, RequestsOfOneProviderReuseTheConnection) {
    FakeModelServer server;
    auto p = make_provider("openai_compat", server.base_url());
    for (int i = 0; i < 3; ++i) {
        auto r = fake::json_reply(200, fake::chat_completion_body("ok", 1));
        r.keep_alive = true;
        server.push(r);
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(complete(p, "m", "p", 10));
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST(PromptCacheKey, ShortKeysStayLongOnesAreHashedOnACharacterBoundary) {
    EXPECT_EQ(openai_compat::prompt_cache_key("t1", std::nullopt), "t1");
    EXPECT_EQ(openai_compat::prompt_cache_key("t1", std::string("u1")), "u1|t1");
    EXPECT_EQ(openai_compat::prompt_cache_key(std::string(64, 'a'), std::nullopt), std::string(64, 'a'));
    auto fnv = [](std::string_view s) {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
        return std::string(buf);
    };
    std::string a65(65, 'a');
    auto k = openai_compat::prompt_cache_key(a65, std::nullopt);
    EXPECT_EQ(k, std::string(47, 'a') + "-" + fnv(a65));
    EXPECT_EQ(k.size(), 64u);
    std::string accented = std::string(46, 'a') + "\xC3\xA9" + std::string(18, 'a');
    EXPECT_EQ(openai_compat::prompt_cache_key(accented, std::nullopt), std::string(46, 'a') + "-" + fnv(accented));
}

}  // namespace
}  // namespace tarnwick::llm

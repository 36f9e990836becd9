// Chat completions and responses streams of OpenAI-compatible endpoints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/llm/llm_test_util.h"
#include "testing/fake_model_server.h"
#include "core/llm/openai_compat.h"

namespace tarnwick::llm {
namespace {

using nlohmann::json;
using testing::FakeModelServer;
using testing::FakeReply;
namespace fake = testing::fake_llm;
using namespace test;

ByokSettings byok_chat() {
    ByokSettings b;
    b.reasoning_effort.kind = ByokEffort::Kind::Auto;
    b.api = byok::Api::ChatCompletions;
    return b;
}

std::vector<std::string> chat_stream_run(const LlmProvider& p, ChatRequest req) {
    auto s = p.stream(std::move(req));
    return describe_all(collect(*s));
}

ChatRequest hi(std::string model = "m1") {
    ChatRequest r;
    r.model = std::move(model);
    r.messages = {msg(Role::User, "Hi")};
    return r;
}

std::string chunk(const json& j) { return fake::sse(j.dump()); }

TEST(ChatCompletionsStream, RequestBodyAndHeaders) {
    FakeModelServer server;
    {
        auto p = make_provider("byok", server.base_url(), "", byok_chat());
        chat_stream_run(p, hi());
        auto req = server.requests().back();
        EXPECT_EQ(req.target, "/chat/completions");
        EXPECT_EQ(req.body,
                  R"({"messages":[{"content":"Hi","role":"user"}],"model":"m1","stream":true,"stream_options":{"include_usage":true}})");
        EXPECT_FALSE(req.header("authorization"));
    }
    {
        auto p = make_provider("byok", server.base_url(), "bk", byok_chat());
        ChatRequest r = hi();
        r.max_tokens = 512;
        r.reasoning_effort = "high";
        r.temperature = 0.7f;
        r.thread_id = "t1";  // not sent by this interface
        r.tools = {ToolSpec{"lookup", "Find", std::make_shared<json>(json{{"type", "object"}})}};
        chat_stream_run(p, r);
        auto req = server.requests().back();
        EXPECT_EQ(req.body,
                  R"({"max_completion_tokens":512,"messages":[{"content":"Hi","role":"user"}],"model":"m1",)"
                  R"("reasoning_effort":"high","stream":true,"stream_options":{"include_usage":true},)"
                  R"("temperature":0.699999988079071,"tools":[{"function":{"description":"Find","name":"lookup",)"
                  R"("parameters":{"type":"object"}},"type":"function"}]})");
        EXPECT_EQ(req.header("authorization"), "Bearer bk");
        EXPECT_FALSE(req.header("x-thread-id"));
    }
}

TEST(ChatCompletionsStream, EventsToItems) {
    struct Case {
        std::string name;
        std::vector<std::string> events;
        std::vector<std::string> want;
    };
    const std::string usage = chunk(
        {{"choices", json::array()},
         {"usage", {{"completion_tokens", 2}, {"prompt_tokens", 10}, {"prompt_tokens_details", {{"cached_tokens", 4}}}}}});
    auto text = [](std::string t, json finish = nullptr) {
        return chunk({{"choices", {{{"index", 0}, {"delta", {{"content", t}}}, {"finish_reason", finish}}}}});
    };
    auto tool = [](json piece, json finish = nullptr) {
        return chunk({{"choices", {{{"delta", {{"tool_calls", {piece}}}}, {"finish_reason", finish}}}}});
    };
    const std::vector<Case> cases = {
        {"text and usage",
         {text("Hel"), text("lo", "stop"), usage, fake::sse("[DONE]")},
         {"started", "text:Hel", "text:lo", "done:-|2|10|4"}},
        {"[DONE] with white space ends too", {text("a", "stop"), fake::sse(" [DONE] \n")}, {"started", "text:a", "done:-|0|0|0"}},
        {"no finish reason", {text("Hel"), text("lo"), usage, fake::sse("[DONE]")},
         {"started", "text:Hel", "text:lo", "error:Chat completions stream ended without a finish reason"}},
        {"token limit", {text("a", "length")}, {"started", "text:a", "done:max_output_tokens|0|0|0"}},
        {"content filter", {text("a", "content_filter")}, {"started", "text:a", "done:content_filter|0|0|0"}},
        {"role-only first chunk", {chunk({{"choices", {{{"delta", {{"role", "assistant"}}}}}}}), text("x", "tool_calls")},
         {"started", "text:x", "done:-|0|0|0"}},
        {"tool pieces by index",
         {tool({{"index", 1}, {"id", "b"}, {"function", {{"name", "g"}, {"arguments", "{\"x\":"}}}}),
          tool({{"index", 0}, {"id", "a"}, {"function", {{"name", "f"}}}}),
          tool({{"index", 1}, {"function", {{"arguments", "1}"}}}}, "tool_calls")},
         {"started", "tool:a|f|{}", "tool:b|g|{\"x\":1}", "done:-|0|0|0"}},
        {"tool pieces without index",
         {tool({{"id", "c1"}, {"function", {{"name", "get_"}}}}), tool({{"function", {{"name", "weather"}}}}),
          tool({{"function", {{"arguments", "{}"}}}}), tool({{"id", "c2"}, {"function", {{"name", "lookup"}}}}),
          tool({{"function", {{"name", "lookup"}, {"arguments", " "}}}}, "stop")},
         {"started", "tool:c1|get_weather|{}", "tool:c2|lookup|{}", "done:-|0|0|0"}},
        {"object arguments replace, missing id and name",
         {tool({{"index", 0}, {"function", {{"arguments", "x"}}}}), tool({{"index", 1}, {"function", {{"name", "n"}}}}),
          tool({{"index", 1}, {"function", {{"arguments", {{"q", 1}}}}}}, "stop")},
         {"started", "tool:call_1|n|{\"q\":1}", "done:-|0|0|0"}},
        {"error object", {text("a"), chunk({{"error", {{"message", "Rate limit"}, {"type", "rate_limit"}, {"code", 429}}}})},
         {"started", "text:a", "error:Rate limit [type=rate_limit code=429]"}},
        {"error string", {chunk({{"error", "boom"}})}, {"error:boom [type= code=]"}},
        {"empty error object", {chunk({{"error", json::object()}})}, {"error:chat completions stream failed [type= code=]"}},
        {"null error is an ordinary chunk", {chunk({{"error", nullptr}, {"choices", {{{"delta", {{"content", "a"}}}, {"finish_reason", "stop"}}}}})},
         {"started", "text:a", "done:-|0|0|0"}},
        {"usage without details resets cached",
         {chunk({{"usage", {{"completion_tokens", 1}, {"prompt_tokens", 5}, {"prompt_tokens_details", {{"cached_tokens", 3}}}}}}),
          chunk({{"usage", {{"completion_tokens", 2}, {"prompt_tokens", 6}}}}), text("", "stop")},
         {"started", "done:-|2|6|0"}},
        {"bad chunk skipped", {fake::sse("{not json"), text("a", "stop")}, {"started", "text:a", "done:-|0|0|0"}},
        {"no events", {}, {"error:Chat completions stream ended without a finish reason"}},
        {"huge index cannot grow the list",
         {tool({{"index", 4000000000u}, {"function", {{"name", "f"}}}}, "stop")},
         {"started", "error:tool call index 4000000000 is out of range"}},
    };
    for (const auto& c : cases) {
        FakeModelServer server;
        auto p = make_provider("byok", server.base_url(), "k", byok_chat());
        server.push(fake::sse_reply(c.events));
        EXPECT_EQ(chat_stream_run(p, hi()), c.want) << c.name;
    }
}

TEST(ChatCompletionsStream, FailedStatusCarriesLabelStatusAndBody) {
    FakeModelServer server;
    auto p = make_provider("byok", server.base_url(), "k", byok_chat());
    server.push(fake::json_reply(500, "oops"));
    EXPECT_EQ(chat_stream_run(p, hi()), std::vector<std::string>{"error:BYOK endpoint 500 Internal Server Error: oops"});
}

TEST(ChatCompletionsStream, BadChunkWarningDoesNotQuoteTheReply) {
    FakeModelServer server;
    auto p = make_provider("byok", server.base_url(), "k", byok_chat());
    server.push(fake::sse_reply({fake::sse("{\"secret reply text"), fake::sse("[DONE]")}));
    LogCapture logs;
    chat_stream_run(p, hi());
    auto warns = logs.warnings();
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("bad chat completions chunk: "));
    EXPECT_EQ(warns[0].find("secret reply text"), std::string::npos) << warns[0];
}

// ---------------------------------------------------------------------------

TEST(ResponsesStream, RequestBodyHeadersAndInputItems) {
    FakeModelServer server;
    {
        auto p = make_provider("openai_compat", server.base_url(), "");
        ChatRequest r = hi();
        r.reasoning_effort = std::nullopt;
        chat_stream_run(p, r);
        auto req = server.requests().back();
        EXPECT_EQ(req.target, "/v1/responses");
        // Endpoints without BYOK settings get the effort "low" when none is asked.
        EXPECT_EQ(req.body,
                  R"({"input":[{"content":"Hi","role":"user"}],"model":"m1","reasoning":{"effort":"low"},"store":false,"stream":true})");
        EXPECT_FALSE(req.header("authorization"));
    }
    {
        ByokSettings b;
        b.api = byok::Api::Responses;  // effort Off: none sent
        auto p = make_provider("byok", server.base_url(), "bk", b);
        ChatRequest r;
        r.model = "m1";
        ChatMessage asst = msg(Role::Assistant, "ok");
        asst.tool_calls = {ToolCall{"c1", "get", "{}"}};
        ChatMessage empty_asst = msg(Role::Assistant, "");
        empty_asst.tool_calls = {ToolCall{"c2", "put", "[1]"}};
        ChatMessage tool = msg(Role::Tool, "42");
        tool.tool_call_id = "c1";
        r.messages = {msg(Role::System, "sys"), msg(Role::User, "u"), asst, tool, empty_asst, msg(Role::Tool, "x")};
        r.max_tokens = 512;
        r.temperature = 0.7f;
        r.thread_id = "t1";
        r.usage_kind = "chat";
        r.reasoning_effort = "high";
        r.tools = {ToolSpec{"lookup", "Find", std::make_shared<json>(json{{"type", "object"}})}};
        chat_stream_run(p, r);
        auto req = server.requests().back();
        EXPECT_EQ(req.target, "/responses");
        EXPECT_EQ(req.body,
                  R"({"input":[{"content":"sys","role":"system"},{"content":"u","role":"user"},)"
                  R"({"content":"ok","role":"assistant"},{"arguments":"{}","call_id":"c1","name":"get","type":"function_call"},)"
                  R"({"call_id":"c1","output":"42","type":"function_call_output"},)"
                  R"({"arguments":"[1]","call_id":"c2","name":"put","type":"function_call"},)"
                  R"({"call_id":"","output":"x","type":"function_call_output"}],)"
                  R"("max_output_tokens":512,"model":"m1","store":false,"stream":true,"temperature":0.699999988079071,)"
                  R"("tools":[{"description":"Find","name":"lookup","parameters":{"type":"object"},"type":"function"}]})");
        // BYOK endpoints get neither the thread nor the usage kind.
        EXPECT_FALSE(req.header("x-thread-id"));
        EXPECT_FALSE(req.header("x-usage-kind"));
        EXPECT_EQ(req.header("authorization"), "Bearer bk");
    }
    {
        auto p = make_provider("openai_compat", server.base_url(), "k");
        ChatRequest r = hi();
        r.thread_id = "t1";
        r.usage_kind = "inline";
        r.reasoning_effort = "high";
        chat_stream_run(p, r);
        auto req = server.requests().back();
        EXPECT_EQ(req.json()["prompt_cache_key"], "t1");
        EXPECT_EQ(req.json()["reasoning"]["effort"], "high");
        EXPECT_EQ(req.header("x-thread-id"), "t1");
        EXPECT_EQ(req.header("x-usage-kind"), "inline");
    }
}

TEST(ResponsesStream, ControlCharacterInThreadIdIsRefusedNotSent) {
    FakeModelServer server;
    auto p = make_provider("openai_compat", server.base_url(), "k");
    ChatRequest r = hi();
    r.thread_id = "t1\r\nx-injected: yes";
    auto items = chat_stream_run(p, r);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].starts_with("error:request failed: ")) << items[0];
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST(ResponsesStream, EventsToItems) {
    auto ev = [](json j) { return fake::sse(j.dump()); };
    const std::string completed = ev(
        {{"type", "response.completed"},
         {"response",
          {{"usage",
            {{"input_tokens", 10}, {"input_tokens_details", {{"cached_tokens", 4}}}, {"output_tokens", 2},
             {"output_tokens_details", {{"reasoning_tokens", 1}}}}}}}});
    auto delta = [&](std::string t) { return ev({{"type", "response.output_text.delta"}, {"delta", t}}); };
    const std::string progress = ev({{"type", "response.in_progress"}});
    auto added = [&](std::string id, std::string call, std::string name) {
        return ev({{"type", "response.output_item.added"},
                   {"item", {{"type", "function_call"}, {"id", id}, {"call_id", call}, {"name", name}, {"arguments", ""}}}});
    };
    auto args = [&](std::string id, std::string d) {
        return ev({{"type", "response.function_call_arguments.delta"}, {"item_id", id}, {"delta", d}});
    };
    auto done_item = [&](std::string id, std::optional<std::string> a = std::nullopt) {
        json item = {{"type", "function_call"}, {"id", id}};
        if (a) item["arguments"] = *a;
        return ev({{"type", "response.output_item.done"}, {"item", item}});
    };
    struct Case {
        std::string name;
        std::vector<std::string> events;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"text and usage",
         {ev({{"type", "response.created"}}), progress, delta("Hel"), delta("lo"), progress, completed},
         {"started", "text:Hel", "text:lo", "done:-|2|10|4"}},
        {"no terminal event", {progress, delta("Hel"), delta("lo")},
         {"started", "text:Hel", "text:lo", "error:Responses stream ended without a terminal response"}},
        {"[DONE] before a terminal event", {delta("a"), fake::sse("[DONE]"), completed},
         {"text:a", "error:Responses stream ended without a terminal response"}},
        {"[DONE] with a space is a bad chunk", {fake::sse(" [DONE]"), delta("a"), completed}, {"text:a", "done:-|2|10|4"}},
        {"function call assembled",
         {added("fc1", "c9", "get"), args("fc1", "[1,"), args("fc1", "2]"), done_item("fc1"), completed},
         {"tool:c9|get|[1,2]", "done:-|2|10|4"}},
        {"finished item's arguments win", {added("fc1", "c9", "get"), args("fc1", "[1"), done_item("fc1", "[3]"), completed},
         {"tool:c9|get|[3]", "done:-|2|10|4"}},
        {"no arguments at all", {added("fc1", "c9", "get"), done_item("fc1"), completed}, {"tool:c9|get|{}", "done:-|2|10|4"}},
        {"unknown item ids", {args("zz", "x"), done_item("zz"), completed}, {"done:-|2|10|4"}},
        {"incomplete with reason",
         {delta("a"), ev({{"type", "response.incomplete"}, {"response", {{"incomplete_details", {{"reason", "max_output_tokens"}}}}}})},
         {"text:a", "done:max_output_tokens|0|0|0"}},
        {"incomplete without details", {ev({{"type", "response.incomplete"}, {"response", json::object()}})},
         {"done:incomplete|0|0|0"}},
        {"loose counts",
         {ev({{"type", "response.completed"},
              {"response", {{"usage", {{"input_tokens", 2.0}, {"output_tokens", -1}, {"input_tokens_details", {{"cached_tokens", 4294967297u}}}}}}}})},
         {"done:-|0|0|1"}},
        {"null usage zeroes counts", {ev({{"type", "response.completed"}, {"response", {{"usage", nullptr}}}})}, {"done:-|0|0|0"}},
        {"top-level error", {ev({{"type", "error"}, {"message", "boom"}, {"code", "x"}})}, {"error:boom"}},
        {"failed with details",
         {ev({{"type", "response.failed"},
              {"response", {{"error", {{"message", "Rate limit"}, {"type", "tokens"}, {"code", "rate_limit"}}}}}})},
         {"error:Rate limit [type=tokens code=rate_limit]"}},
        {"failed with numeric code", {ev({{"type", "response.failed"}, {"response", {{"error", {{"code", 500}}}}}})},
         {"error:responses stream failed"}},
        {"failed by filter",
         {ev({{"type", "response.failed"}, {"response", {{"incomplete_details", {{"reason", "content_filter"}}}}}})},
         {"error:responses stream failed [type= code= incomplete=content_filter]"}},
    };
    for (const auto& c : cases) {
        FakeModelServer server;
        auto p = make_provider("openai_compat", server.base_url(), "k");
        server.push(fake::sse_reply(c.events));
        EXPECT_EQ(chat_stream_run(p, hi()), c.want) << c.name;
    }
}

TEST(ResponsesStream, TurnSummaryLogCarriesUsageAndGatewayHeaders) {
    FakeModelServer server;
    auto p = make_provider("openai_compat", server.base_url(), "k");
    auto reply = fake::sse_reply(fake::responses_stream_events({"a"}, 2, 10, 4));
    reply.headers.emplace_back("x-gateway-region", "eu-west");
    reply.headers.emplace_back("x-gateway-priority", "");
    server.push(reply);
    LogCapture logs;
    chat_stream_run(p, hi());
    std::string summary;
    for (const auto& l : logs.lines())
        if (l.message.starts_with("chat turn finished")) summary = l.message;
    EXPECT_EQ(summary,
              "chat turn finished gateway_region=eu-west gateway_priority=true input_tokens=10 cached_tokens=4 "
              "cache_hit_pct=40 output_tokens=2 reasoning_tokens=0 effort=low");
}

TEST(ResponsesStream, GatewaySessionAndRenewal) {
    struct Case {
        std::string name;
        std::vector<FakeReply> replies;
        bool signed_in;
        bool refresh_fails;
        std::vector<std::string> want;
        std::vector<std::optional<std::string>> auth;
    };
    auto good = fake::sse_reply(fake::responses_stream_events({"hi"}, 1));
    const std::vector<Case> cases = {
        {"not signed in", {}, false, false, {"error:auth: not signed in"}, {}},
        {"401 then renewed", {fake::json_reply(401, "expired"), good}, true, false, {"started", "text:hi", "done:-|1|0|0"},
         {"Bearer tok-1", "Bearer tok-2"}},
        {"401 twice", {fake::json_reply(401, "expired"), fake::json_reply(401, "again")}, true, false,
         {"error:OpenAI-compat 401 Unauthorized: again"}, {"Bearer tok-1", "Bearer tok-2"}},
        {"renewal fails", {fake::json_reply(401, "expired")}, true, true,
         {"error:authentication failed (session expired); please sign in again: not signed in"}, {"Bearer tok-1"}},
        {"429", {fake::json_reply(429, "slow down")}, true, false, {"error:OpenAI-compat 429 Too Many Requests: slow down"},
         {"Bearer tok-1"}},
    };
    for (const auto& c : cases) {
        FakeModelServer server;
        struct Session : ScriptedSession {
            bool refresh_fails = false;
            Result<std::string> force_refresh() override {
                if (refresh_fails) return fail("not signed in", kSignInNotSignedIn);
                return ScriptedSession::force_refresh();
            }
        };
        auto session = std::make_shared<Session>();
        session->signed_in = c.signed_in;
        session->refresh_fails = c.refresh_fails;
        auto p = make_provider("tarnwick_gateway", server.base_url(), "placeholder", std::nullopt, {session, {}, {}});
        for (const auto& r : c.replies) server.push(r);
        EXPECT_EQ(chat_stream_run(p, hi()), c.want) << c.name;
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), c.auth.size()) << c.name;
        for (std::size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].header("authorization"), c.auth[i]) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick::llm

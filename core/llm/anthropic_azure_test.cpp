// Anthropic Messages and Azure OpenAI, plain and streamed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/llm/anthropic.h"
#include "core/llm/azure_openai.h"
#include "core/llm/llm_test_util.h"
#include "testing/fake_model_server.h"

namespace tarnwick::llm {
namespace {

using nlohmann::json;
using testing::FakeModelServer;
using testing::FakeReply;
namespace fake = testing::fake_llm;
using namespace test;

std::vector<std::string> run(const LlmProvider& p, ChatRequest req) {
    auto s = p.stream(std::move(req));
    return describe_all(collect(*s));
}

ChatRequest conv(std::vector<ChatMessage> m, std::string model = "m") {
    ChatRequest r;
    r.model = std::move(model);
    r.messages = std::move(m);
    return r;
}

std::string ev(const char* type, json j) {
    j["type"] = type;
    return fake::sse(j.dump(), type);
}

TEST(AnthropicComplete, RequestAndReplies) {
    FakeModelServer server;
    auto p = make_provider("anthropic", server.base_url() + "/prefix//", "ak");
    server.push(fake::json_reply(
        200,
        R"({"content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"Hel"},{"type":"tool_use","id":"x","name":"n","input":{}},{"type":"text","text":"lo"}],"usage":{"input_tokens":5,"output_tokens":7}})"));
    auto r = complete(p, "m", "Hi", 1024);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->text, "Hello");
    EXPECT_EQ(r->output_tokens, 7u);
    auto req = server.requests().back();
    EXPECT_EQ(req.target, "/prefix/v1/messages");
    EXPECT_EQ(req.body, R"({"max_tokens":1024,"messages":[{"content":"Hi","role":"user"}],"model":"m"})");
    EXPECT_EQ(req.header("x-api-key"), "ak");
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");

    struct Case {
        std::string name;
        FakeReply reply;
        std::string text;
        unsigned tokens;
        std::string error_prefix;
        std::optional<std::string> incomplete;
    };
    const std::vector<Case> cases = {
        {"empty content", fake::json_reply(200, R"({"content":[]})"), "", 0, "", std::nullopt},
        {"null usage", fake::json_reply(299, R"({"content":[{"text":"a"}],"usage":null})"), "a", 0, "", std::nullopt},
        {"token limit", fake::json_reply(200, fake::anthropic_message_body("cut", 9, "max_tokens")), "cut", 9, "",
         "max_output_tokens"},
        {"missing content", fake::json_reply(200, R"({"usage":{"output_tokens":3}})"), "", 0,
         "error decoding response body: missing field `content`", std::nullopt},
        {"null count", fake::json_reply(200, R"({"content":[],"usage":{"output_tokens":null}})"), "", 0,
         "error decoding response body: invalid type: null", std::nullopt},
        {"trailing text", fake::json_reply(200, R"({"content":[]} x)"), "", 0, "error decoding response body: ", std::nullopt},
        {"300", fake::json_reply(300, "b"), "", 0, "Anthropic error 300 Multiple Choices: b", std::nullopt},
        {"500 empty", fake::json_reply(500, ""), "", 0, "Anthropic error 500 Internal Server Error: ", std::nullopt},
        {"529", fake::json_reply(529, "{\"error\":{\"message\":\"busy\"}}"), "", 0,
         "Anthropic error 529 <unknown status code>: {\"error\":{\"message\":\"busy\"}}", std::nullopt},
    };
    for (const auto& c : cases) {
        server.push(c.reply);
        auto r2 = complete(p, "m", "Hi", 10);
        if (c.error_prefix.empty()) {
            ASSERT_TRUE(r2) << c.name << ": " << r2.error().to_string();
            EXPECT_EQ(r2->text, c.text) << c.name;
            EXPECT_EQ(r2->output_tokens, c.tokens) << c.name;
            EXPECT_EQ(r2->incomplete_reason, c.incomplete) << c.name;
        } else {
            ASSERT_FALSE(r2) << c.name;
            EXPECT_TRUE(r2.error().to_string().starts_with(c.error_prefix)) << c.name << ": " << r2.error().to_string();
        }
    }
}

TEST(AnthropicStream, ConversationBecomesMessagesBody) {
    FakeModelServer server;
    auto p = make_provider("anthropic", server.base_url(), "ak");
    ChatMessage asst = msg(Role::Assistant, "ok");
    asst.tool_calls = {ToolCall{"t1", "search", R"({"q":"x"})"}, ToolCall{"t2", "bad", "{} tail"},
                       ToolCall{"t3", "arr", "[1,2]"}};
    ChatMessage empty_asst = msg(Role::Assistant, "");
    ChatMessage r1 = msg(Role::Tool, "one"), r2 = msg(Role::Tool, "two"), r3 = msg(Role::Tool, "three");
    r1.tool_call_id = "t1";
    r2.tool_call_id = "t2";
    ChatRequest req = conv({msg(Role::System, "A"), msg(Role::System, "B"), msg(Role::User, "hi"), asst, r1, r2,
                            empty_asst, r3, msg(Role::System, "")});
    req.temperature = std::numeric_limits<float>::quiet_NaN();
    req.tools = {ToolSpec{"search", "Find", std::make_shared<json>(json{{"type", "object"}})}};
    run(p, req);
    auto sent = server.requests().back();
    EXPECT_EQ(sent.target, "/v1/messages");
    EXPECT_EQ(sent.body,
              R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"},)"
              R"({"content":[{"text":"ok","type":"text"},{"id":"t1","input":{"q":"x"},"name":"search","type":"tool_use"},)"
              R"({"id":"t2","input":{},"name":"bad","type":"tool_use"},{"id":"t3","input":[1,2],"name":"arr","type":"tool_use"}],"role":"assistant"},)"
              R"({"content":[{"content":"one","tool_use_id":"t1","type":"tool_result"},{"content":"two","tool_use_id":"t2","type":"tool_result"}],"role":"user"},)"
              R"({"content":[],"role":"assistant"},)"
              R"({"content":[{"content":"three","tool_use_id":"","type":"tool_result"}],"role":"user"}],)"
              R"("model":"m","stream":true,"system":"A\n\nB\n\n","temperature":null,)"
              R"("tools":[{"description":"Find","input_schema":{"type":"object"},"name":"search"}]})");
    EXPECT_EQ(sent.header("x-api-key"), "ak");
}

TEST(AnthropicStream, EventsToItems) {
    auto start_tool = [](int i, std::string id, std::string name) {
        return ev("content_block_start",
                  {{"index", i}, {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}});
    };
    auto json_delta = [](int i, std::string part) {
        return ev("content_block_delta", {{"index", i}, {"delta", {{"type", "input_json_delta"}, {"partial_json", part}}}});
    };
    auto text = [](int i, std::string t) {
        return ev("content_block_delta", {{"index", i}, {"delta", {{"type", "text_delta"}, {"text", t}}}});
    };
    auto stop = [](int i) { return ev("content_block_stop", {{"index", i}}); };
    auto usage = [](int n) { return ev("message_delta", {{"delta", json::object()}, {"usage", {{"output_tokens", n}}}}); };
    const std::string message_stop = ev("message_stop", json::object());
    struct Case {
        std::string name;
        std::vector<std::string> events;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"text", fake::anthropic_stream_events({"Hel", "lo"}, 4), {"text:Hel", "text:lo", "done:-|4|0|0"}},
        {"tool call split across deltas",
         {start_tool(0, "t1", "f"), json_delta(0, "{\"a\":"), json_delta(0, "1}"), stop(0), message_stop},
         {"tool:t1|f|{\"a\":1}", "done:-|0|0|0"}},
        {"tool without input", {start_tool(0, "t1", "f"), stop(0), message_stop}, {"tool:t1|f|{}", "done:-|0|0|0"}},
        {"interleaved tools yield in stop order",
         {start_tool(1, "a", "f"), start_tool(2, "b", "g"), json_delta(2, "[2]"), json_delta(1, "[1]"), stop(2), stop(1),
          message_stop},
         {"tool:b|g|[2]", "tool:a|f|[1]", "done:-|0|0|0"}},
        {"restarted index replaces the block",
         {start_tool(0, "a", "f"), start_tool(0, "b", "g"), stop(0), message_stop}, {"tool:b|g|{}", "done:-|0|0|0"}},
        {"json delta for text or unknown block ignored",
         {ev("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}}}}), json_delta(0, "x"),
          json_delta(5, "y"), stop(0), stop(5), message_stop},
         {"done:-|0|0|0"}},
        {"empty text skipped, text without start kept", {text(0, ""), text(3, "a"), message_stop}, {"text:a", "done:-|0|0|0"}},
        {"last usage wins", {usage(10), usage(25), message_stop}, {"done:-|25|0|0"}},
        {"body ends without message_stop", {text(0, "a"), usage(3)}, {"text:a", "done:-|3|0|0"}},
        {"open tool dropped at the end", {start_tool(0, "t", "f"), message_stop}, {"done:-|0|0|0"}},
        {"error event", {text(0, "a"), ev("error", {{"error", {{"message", "busy"}}}}), text(0, "b")},
         {"text:a", "error:busy"}},
        {"error event without message", {ev("error", json::object())}, {"error:unknown error"}},
        {"ping, empty data and bad json skipped",
         {fake::sse("not json at all", "ping"), "event: content_block_delta\ndata:\n\n", fake::sse("{bad", "message_delta"),
          text(0, "a"), message_stop},
         {"text:a", "done:-|0|0|0"}},
        {"token limit reported",
         {text(0, "a"), ev("message_delta", {{"delta", {{"stop_reason", "max_tokens"}}}, {"usage", {{"output_tokens", 8}}}}),
          message_stop},
         {"text:a", "done:max_output_tokens|8|0|0"}},
    };
    for (const auto& c : cases) {
        FakeModelServer server;
        auto p = make_provider("something-else", server.base_url(), "ak");
        server.push(fake::sse_reply(c.events));
        EXPECT_EQ(run(p, conv({msg(Role::User, "hi")})), c.want) << c.name;
    }
    FakeModelServer server;
    auto p = make_provider("anthropic", server.base_url(), "ak");
    server.push(fake::json_reply(529, R"({"error":{"message":"busy"}})"));
    EXPECT_EQ(run(p, conv({msg(Role::User, "hi")})),
              std::vector<std::string>{R"(error:Anthropic 529 <unknown status code>: {"error":{"message":"busy"}})"});
}

// ---------------------------------------------------------------------------

TEST(AzureComplete, RequestAndReplies) {
    FakeModelServer server;
    LlmSettings s;
    s.llm_provider = "azure_openai";
    s.llm_base_url = server.base_url() + "//";
    s.llm_api_version = "2024-10-21";
    auto p = *llm_provider_from_config("azk", s);
    server.push(fake::json_reply(
        200,
        R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Hel"},"finish_reason":"stop"},{"index":1,"message":{"content":"lo"}}],"usage":{"prompt_tokens":9,"completion_tokens":7}})"));
    auto r = complete(p, "gpt-4o", "Hi", 1024);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->text, "Hello");
    EXPECT_EQ(r->output_tokens, 7u);
    auto req = server.requests().back();
    EXPECT_EQ(req.target, "/openai/deployments/gpt-4o/chat/completions?api-version=2024-10-21");
    EXPECT_EQ(req.body, R"({"messages":[{"role":"user","content":"Hi"}],"max_completion_tokens":1024})");
    EXPECT_EQ(req.header("api-key"), "azk");

    struct Case {
        std::string name;
        FakeReply reply;
        std::string text;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {"empty choices", fake::json_reply(200, R"({"choices":[]})"), "", ""},
        {"null content", fake::json_reply(200, R"({"choices":[{"message":{"content":null}}],"usage":null})"), "", ""},
        {"missing choices", fake::json_reply(200, R"({"usage":{}})"), "", "error decoding response body: missing field `choices`"},
        {"choice without message", fake::json_reply(200, R"({"choices":[{}]})"), "", "error decoding response body: missing field `message`"},
        {"404", fake::json_reply(404, "nf"), "", "Azure OpenAI error 404 Not Found: nf"},
        {"599", fake::json_reply(599, ""), "", "Azure OpenAI error 599 <unknown status code>: "},
    };
    for (const auto& c : cases) {
        server.push(c.reply);
        auto r2 = complete(p, "gpt-4o", "Hi", 10);
        if (c.error_prefix.empty()) {
            ASSERT_TRUE(r2) << c.name << ": " << r2.error().to_string();
            EXPECT_EQ(r2->text, c.text) << c.name;
        } else {
            ASSERT_FALSE(r2) << c.name;
            EXPECT_TRUE(r2.error().to_string().starts_with(c.error_prefix)) << c.name << ": " << r2.error().to_string();
        }
    }
}

TEST(AzureUrl, DeploymentAndVersionAreEscaped) {
    EXPECT_EQ(azure_openai::deployment_url("https://r.example/", "gpt-4o", "2024-02-01"),
              "https://r.example/openai/deployments/gpt-4o/chat/completions?api-version=2024-02-01");
    EXPECT_EQ(azure_openai::deployment_url("https://r.example", "../../admin?x=1#", "1&key=2"),
              "https://r.example/openai/deployments/..%2F..%2Fadmin%3Fx%3D1%23/chat/completions?api-version=1%26key%3D2");
}

TEST(AzureStream, BodyAndEvents) {
    auto chunk = [](json j) { return fake::sse(j.dump()); };
    auto content = [&](json c, json finish = nullptr) {
        return chunk({{"choices", {{{"delta", {{"content", c}}}, {"finish_reason", finish}}}}});
    };
    auto tool = [&](json piece, json finish = nullptr) {
        return chunk({{"choices", {{{"delta", {{"tool_calls", {piece}}}}, {"finish_reason", finish}}}}});
    };
    auto finish = [&](std::string f) { return chunk({{"choices", {{{"delta", json::object()}, {"finish_reason", f}}}}}); };
    struct Case {
        std::string name;
        std::vector<std::string> events;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"text and usage",
         {content("Hel"), content("lo"), chunk({{"choices", json::array()}, {"usage", {{"completion_tokens", 2}}}}), fake::sse("[DONE]")},
         {"text:Hel", "text:lo", "done:-|2|0|0"}},
        {"empty and null content", {content(""), content(nullptr), fake::sse("[DONE]")}, {"done:-|0|0|0"}},
        {"tool calls ordered by index at the finish",
         {tool({{"index", 1}, {"id", "b"}, {"function", {{"name", "g"}, {"arguments", "{\"x\":"}}}}),
          tool({{"index", 0}, {"id", "a"}, {"function", {{"name", "f"}}}}), tool({{"index", 1}, {"function", {{"arguments", "1}"}}}}),
          finish("tool_calls"), fake::sse("[DONE]")},
         {"tool:a|f|{}", "tool:b|g|{\"x\":1}", "done:-|0|0|0"}},
        {"name split, id replaced",
         {tool({{"index", 0}, {"id", "x"}, {"function", {{"name", "get_"}}}}),
          tool({{"index", 0}, {"id", "y"}, {"function", {{"name", "weather"}}}}), finish("stop")},
         {"tool:y|get_weather|{}", "done:-|0|0|0"}},
        {"no finish reason, no tool call", {tool({{"index", 0}, {"id", "a"}, {"function", {{"name", "f"}}}}), fake::sse("[DONE]")},
         {"done:-|0|0|0"}},
        {"second finish yields only later fragments",
         {tool({{"index", 0}, {"id", "a"}, {"function", {{"name", "f"}}}}), finish("tool_calls"),
          tool({{"index", 0}, {"id", "b"}, {"function", {{"name", "g"}}}}), finish("stop")},
         {"tool:a|f|{}", "tool:b|g|{}", "done:-|0|0|0"}},
        {"end marker with a space is skipped",
         {fake::sse(" [DONE]"), content("a"), chunk({{"choices", nullptr}}), content("b"), fake::sse("[DONE]")},
         {"text:a", "text:b", "done:-|0|0|0"}},
        {"ends without [DONE]", {content("a"), chunk({{"usage", {{"completion_tokens", 3}}}})}, {"text:a", "done:-|3|0|0"}},
        {"token limit reported", {content("a", "length"), fake::sse("[DONE]")}, {"text:a", "done:max_output_tokens|0|0|0"}},
        {"many tool indexes cannot grow without bound",
         [&] {
             std::vector<std::string> v;
             for (int i = 0; i < 300; ++i) v.push_back(tool({{"index", i * 1000000}, {"function", {{"name", "f"}}}}));
             return v;
         }(),
         {"error:too many tool calls in one reply"}},
    };
    for (const auto& c : cases) {
        FakeModelServer server;
        auto p = make_provider("azure_openai", server.base_url(), "azk");
        server.push(fake::sse_reply(c.events));
        EXPECT_EQ(run(p, conv({msg(Role::User, "Hi")}, "dep")), c.want) << c.name;
        auto req = server.requests().back();
        EXPECT_EQ(req.body, R"({"messages":[{"content":"Hi","role":"user"}],"stream":true,"stream_options":{"include_usage":true}})");
        EXPECT_EQ(req.target, "/openai/deployments/dep/chat/completions?api-version=2024-02-01");
    }
    FakeModelServer server;
    auto p = make_provider("azure_openai", server.base_url(), "azk");
    server.push(fake::json_reply(429, R"({"error":"slow"})"));
    ChatRequest r = conv({msg(Role::User, "Hi")});
    r.max_tokens = 512;
    r.temperature = 1.0f;
    EXPECT_EQ(run(p, r), std::vector<std::string>{R"(error:Azure OpenAI 429 Too Many Requests: {"error":"slow"})"});
    EXPECT_EQ(server.requests().back().body,
              R"({"max_completion_tokens":512,"messages":[{"content":"Hi","role":"user"}],"stream":true,"stream_options":{"include_usage":true},"temperature":1.0})");
}

}  // namespace
}  // namespace tarnwick::llm

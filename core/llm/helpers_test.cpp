// Reply clean-up, failure classification, message encoding and the typed
// reply records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/llm/anthropic.h"
#include "core/llm/azure_openai.h"
#include "core/llm/http.h"
#include "core/llm/llm.h"
#include "core/llm/openai_compat.h"

namespace tarnwick::llm {
namespace {

using nlohmann::json;

TEST(StripCodeFences, Cases) {
    struct Case {
        std::string in, want;
    };
    const std::vector<Case> cases = {
        {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
        {"```json\r\n{\"a\":1}\r\nx\r\n```\r\n", "{\"a\":1}\r\nx"},
        {"```\nbody without close", "body without close"},
        {"```", ""},
        {"```json\n```", ""},
        {"```{\"a\":1}```", "{\"a\":1}"},
        {"```json{\"a\":1}```", "json{\"a\":1}"},
        {"```first line\nsecond\n```", "second"},
        {"```\nbody\n````", "body\n`"},
        {"prose ```json\n{}\n```", "prose ```json\n{}\n```"},
        {"```\n{}\n```\nmore", "{}\n```\nmore"},
        {" \t\n\xC2\xA0```\n{}\n```\xC2\xA0 ", "{}"},
        {"~~~\n{}\n~~~", "~~~\n{}\n~~~"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_code_fences(c.in), c.want) << c.in;
}

TEST(FailureClassifiers, AccountQuotaAndContentFilter) {
    auto err = [](std::string msg, std::string code = {}, std::vector<std::string> ctx = {}) {
        Error e(std::move(msg), std::move(code));
        for (auto& c : ctx) e.context(c);
        return e;
    };
    struct Case {
        std::string name;
        Error e;
        bool account;
        bool filter;
    };
    const std::vector<Case> cases = {
        {"429 in capitals", err("OpenAI-compat error 429 Too Many Requests: slow"), true, false},
        {"not signed in", err("not signed in", kSignInNotSignedIn), true, false},
        {"auth service and unauthorized", err("could not reach authentication service: Unauthorized"), false, false},
        {"rate limit beats auth service", err("Rate Limit hit; could not reach authentication service"), true, false},
        {"transient sign-in, unauthorized", err("unauthorized", kSignInTransient, {"authentication failed"}), false, false},
        {"transient sign-in, 429", err("got 429", kSignInTransient), true, false},
        {"401 inside a number", err("request 84019 failed"), true, false},
        {"unauthorized in capitals", err("Unauthorized"), true, false},
        {"session expired in a cause", err("session expired; please sign in again", kSignInRevoked, {"auth"}), true, false},
        {"content filter", err("x", "", {"Azure: Content_Filter triggered"}), false, true},
        {"azure policy", err("ResponsibleAIPolicyViolation"), false, true},
        {"usage policy", err("blocked by our usage policy"), false, true},
        {"time-out", err("operation timed out"), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_account_or_quota_error(c.e), c.account) << c.name;
        EXPECT_EQ(is_content_filter_error(c.e), c.filter) << c.name;
    }
    EXPECT_EQ(error_chain_text(err("inner", "", {"middle", "outer"})), "outer: middle: inner");
}

TEST(ChatMessagesJson, WireForm) {
    ChatMessage a{Role::Assistant, "", {ToolCall{"c1", "get", "{\"q\":1}"}}, std::nullopt};
    ChatMessage t{Role::Tool, "r", {}, std::string()};
    ChatMessage u{Role::User, "", {}, std::nullopt};
    EXPECT_EQ(chat_messages_json({}).dump(), "[]");
    EXPECT_EQ(chat_messages_json({u, a, t}).dump(),
              R"([{"content":"","role":"user"},{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":1}","name":"get"},"id":"c1","type":"function"}]},{"content":"r","role":"tool","tool_call_id":""}])");
}

TEST(ReasoningEffort, Rank) {
    EXPECT_EQ(reasoning_effort_rank("xhigh"), 5);
    EXPECT_EQ(reasoning_effort_rank("High"), std::nullopt);
}

// The three non-streamed records and the streamed chunk follow one set of
// reading rules; each case names the record it feeds.
TEST(ReplyRecords, ReadingRules) {
    enum Kind { Anthropic, Azure, Compat, Chunk };
    struct Case {
        std::string name;
        Kind kind;
        std::string body;
        std::string want;  // summary, or "error:<prefix>"
    };
    auto summary = [](Kind k, std::string_view body) -> std::string {
        switch (k) {
            case Anthropic: {
                auto r = anthropic::read_non_stream_resp(body);
                if (!r) return "error:" + r.error().message();
                std::string s;
                for (auto& b : r->content) s += b.text.value_or("_");
                return s + "|" + (r->usage ? std::to_string(r->usage->output_tokens) : "none");
            }
            case Azure: {
                auto r = azure_openai::read_non_stream_resp(body);
                if (!r) return "error:" + r.error().message();
                std::string s;
                for (auto& c : r->choices) s += c.message.content.value_or("_");
                return s + "|" + (r->usage ? std::to_string(r->usage->completion_tokens) : "none");
            }
            case Compat: {
                auto r = openai_compat::read_non_stream_response(body);
                if (!r) return "error:" + r.error().message();
                std::string s;
                for (auto& c : r->choices)
                    s += c.message.content.value_or("_") + "/" + c.message.reasoning_content.value_or("_");
                return s + "|" + (r->usage ? std::to_string(r->usage->completion_tokens) : "none");
            }
            case Chunk: {
                auto r = azure_openai::read_chat_chunk(body);
                if (!r) return "error:" + r.error().message();
                std::string s = std::to_string(r->choices.size());
                for (auto& c : r->choices) {
                    s += ";" + c.delta.content.value_or("_") + "," + c.finish_reason.value_or("_");
                    if (c.delta.tool_calls) {
                        s += ",calls=" + std::to_string(c.delta.tool_calls->size());
                        for (auto& t : *c.delta.tool_calls)
                            s += "," + std::to_string(t.index) + ":" + t.id.value_or("_") + ":" +
                                 (t.function ? t.function->name.value_or("_") + ":" + t.function->arguments.value_or("_")
                                             : "nofn");
                    }
                }
                return s + "|" + (r->usage ? std::to_string(r->usage->completion_tokens) : "none");
            }
        }
        return "";
    };
    const std::vector<Case> cases = {
        {"anthropic mixed blocks", Anthropic,
         R"({"content":[{"thinking":"t"},{"text":"Hel"},{"type":"tool_use","id":"i","name":"n","input":{}},{"text":"lo"}]})",
         "_Hel_lo|none"},
        {"anthropic null content", Anthropic, R"({"content":null})", "error:invalid type: null, expected a list"},
        {"anthropic missing content", Anthropic, R"({"usage":{}})", "error:missing field `content`"},
        {"usage null and empty", Anthropic, R"({"content":[],"usage":null})", "|none"},
        {"usage without count", Anthropic, R"({"content":[],"usage":{"input_tokens":3,"details":{"x":[1]}}})", "|0"},
        {"count null", Anthropic, R"({"content":[],"usage":{"output_tokens":null}})", "error:invalid type: null"},
        {"count max", Anthropic, R"({"content":[],"usage":{"output_tokens":4294967295}})", "|4294967295"},
        {"count too big", Anthropic, R"({"content":[],"usage":{"output_tokens":4294967296}})", "error:invalid value"},
        {"count negative", Anthropic, R"({"content":[],"usage":{"output_tokens":-1}})", "error:invalid value"},
        {"count fraction", Anthropic, R"({"content":[],"usage":{"output_tokens":1.0}})", "error:invalid type: floating point"},
        {"array form", Anthropic, R"([[["a"],{}],[5]])", "a_|5"},
        {"array form short", Anthropic, R"([[]])", "error:invalid length 1, expected record NonStreamResp with 2 elements"},
        {"array form long", Anthropic, R"([[],null,1])", "error:invalid length 3"},
        {"empty usage array", Anthropic, R"({"content":[],"usage":[]})", "|0"},
        {"trailing text", Anthropic, R"({"content":[]} x)", "error:"},
        {"empty body", Anthropic, "", "error:"},
        {"wrong top type", Anthropic, R"("text")", "error:invalid type: string, expected record NonStreamResp"},
        {"azure two choices", Azure, R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}],"id":"x"})", "ab|none"},
        {"azure choice null message", Azure, R"({"choices":[{"message":null}]})", "error:invalid type: null"},
        {"duplicate choices", Azure, R"({"choices":[],"choices":[]})", "error:duplicate field `choices`"},
        {"duplicate usage after null", Azure, R"({"choices":[],"usage":null,"usage":{}})", "error:duplicate field `usage`"},
        {"duplicate unknown key ignored", Azure, R"({"choices":[],"id":1,"id":2})", "|none"},
        {"compat content and reasoning", Compat,
         R"({"choices":[{"message":{"content":"","reasoning_content":"r"}},{"message":{"content":null}}],"usage":{"completion_tokens":5}})",
         "/r_/_|5"},
        {"compat one-element message array", Compat, R"({"choices":[{"message":["c"]}]})", "c/_|none"},
        {"compat message wrong type", Compat, R"({"choices":[{"message":"x"}]})",
         "error:invalid type: string, expected record AssistantMessage"},
        {"chunk empty object", Chunk, "{}", "0|none"},
        {"chunk usage only", Chunk, R"({"choices":[],"usage":{"completion_tokens":42,"prompt_tokens_details":{"a":1}}})", "0|42"},
        {"chunk null choices", Chunk, R"({"choices":null})", "error:invalid type: null"},
        {"choice without delta", Chunk, R"({"choices":[{"finish_reason":"stop"}]})", "error:missing field `delta`"},
        {"empty delta", Chunk, R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", "1;_,stop|none"},
        {"empty content and calls", Chunk, R"({"choices":[{"delta":{"content":"","tool_calls":[]}}]})", "1;,_,calls=0|none"},
        {"partial arguments", Chunk, R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a"}}]}}]})",
         "1;_,_,calls=1,0:_:_:{\"a|none"},
        {"index fraction", Chunk, R"({"choices":[{"delta":{"tool_calls":[{"index":1.0}]}}]})", "error:invalid type: floating point"},
        {"index too big", Chunk, R"({"choices":[{"delta":{"tool_calls":[{"index":4294967296}]}}]})", "error:invalid value"},
        {"index missing", Chunk, R"({"choices":[{"delta":{"tool_calls":[{"id":"a"}]}}]})", "error:missing field `index`"},
        {"object arguments", Chunk, R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":{}}}]}}]})",
         "error:invalid type: object, expected a string"},
        {"chunk array form needs usage", Chunk, "[]", "error:invalid length 0, expected record ChatChunk with 2 elements"},
        {"chunk array form", Chunk, "[[],null]", "0|none"},
        {"deep nesting refused", Chunk, std::string(1000, '[') + std::string(1000, ']'), "error:recursion limit"},
    };
    for (const auto& c : cases) {
        std::string got = summary(c.kind, c.body);
        if (c.want.starts_with("error:")) EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
        else EXPECT_EQ(got, c.want) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick::llm

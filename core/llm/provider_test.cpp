// Provider building, streaming dispatch, tracing and the collectors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/llm/llm_test_util.h"
#include "testing/fake_model_server.h"
#include "core/llm/openai_compat.h"
#include "core/llm/trace.h"
#include "core/settings/config.h"
#include "testing/scoped_env.h"

namespace tarnwick::llm {
namespace {

using nlohmann::json;
using testing::FakeModelServer;
using testing::FakeReply;
namespace fake = testing::fake_llm;
using namespace test;

TEST(ProviderBuilder, KeysChooseTheArm) {
    ByokSettings byok;
    struct Case {
        std::string key;
        bool with_byok;
        std::string label;
        std::string endpoint_label;
        int arm;  // variant index
        bool gateway;
        bool identity;
    };
    const std::vector<Case> cases = {
        {"tarnwick_gateway", false, "openai_compat", "OpenAI-compat", 2, true, true},
        {"byok", true, "byok", "BYOK endpoint", 2, false, false},
        {"openai", true, "openai_compat", "OpenAI-compat", 2, false, false},
        {"openai_compat", false, "openai_compat", "OpenAI-compat", 2, false, false},
        {"azure_openai", false, "azure_openai", "OpenAI-compat", 1, false, false},
        {"anthropic", false, "anthropic", "OpenAI-compat", 0, false, false},
        {"", false, "anthropic", "OpenAI-compat", 0, false, false},
        {"OpenAI", false, "anthropic", "OpenAI-compat", 0, false, false},
        {" byok", true, "anthropic", "OpenAI-compat", 0, false, false},
    };
    for (const auto& c : cases) {
        LlmSettings s;
        s.llm_provider = c.key;
        s.llm_base_url = "https://h";
        s.identity_path = "/tmp/identity.txt";
        if (c.with_byok) s.byok = byok;
        auto p = llm_provider_from_config("", s);
        ASSERT_TRUE(p) << c.key;
        EXPECT_EQ(p->label(), c.label) << c.key;
        EXPECT_EQ(p->endpoint_label(), c.endpoint_label) << c.key;
        EXPECT_EQ(static_cast<int>(p->arm.index()), c.arm) << c.key;
        if (auto* o = std::get_if<OpenAiCompatArm>(&p->arm)) {
            EXPECT_EQ(o->gateway, c.gateway) << c.key;
            EXPECT_EQ(o->identity_path.has_value(), c.identity) << c.key;
            EXPECT_EQ(o->byok.has_value(), c.key == "byok") << c.key;
        }
    }
    LlmSettings broken;
    broken.llm_provider = "byok";
    auto p = llm_provider_from_config("k", broken);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), kByokUnavailable);
}

// Test mode points the settings at the fake server; a BYOK block stays in the
// settings but the provider is the plain OpenAI-compatible one.
TEST(ProviderFromSettings, TestModeAddressReachesTheFakeServer) {
    FakeModelServer server;
    testing::ScopedEnv env;
    env.set("TARNWICK_E2E", "1");
    env.set("TARNWICK_E2E_LLM_BASE_URL", server.base_url() + "/");
    auto cfg = config::Config::defaults();
    cfg.llm_provider = "byok";
    cfg.byok_extras = byok::ByokExtras{};
    cfg.llm_api_key = "byok-key";
    config::apply_e2e_llm_override(cfg);
    auto p = llm_provider_from_config(*cfg.llm_api_key, cfg);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->label(), "openai_compat");
    auto r = complete(*p, cfg.llm_background_model, "hello", 32);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->text, "Hello from the fake model");
    auto s = complete_streamed(*p, cfg.llm_model, "hello", std::nullopt, 32);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->text, "Hello from the fake model");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer byok-key");
    EXPECT_EQ(reqs[1].target, "/v1/responses");
}

class TempFile {
public:
    explicit TempFile(const std::string& text) {
        path_ = (std::filesystem::temp_directory_path() / ("tw_identity_" + std::to_string(::getpid()) + "_" +
                                                            std::to_string(counter_++)))
                    .string();
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    static inline int counter_ = 0;
    std::string path_;
};

TEST(IdentityHash, FirstUsableEmailLine) {
    const std::string hash = hashed_user_id("ann@example.com");
    EXPECT_EQ(hash.size(), 65u);
    EXPECT_EQ(hash, hashed_user_id("  ANN@Example.COM\t"));
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"unknown skipped, spaces and capitals folded", "Name: Ann\r\nEmail: Unknown\r\nemail:  Ann@Example.com \r\n", hash},
        {"capital prefix not taken", "EMAIL: ann@example.com\n", std::nullopt},
        {"empty value skipped", "Email:\nEmail: ann@example.com", hash},
        {"no email", "Name: Ann\n", std::nullopt},
    };
    for (const auto& c : cases) {
        TempFile f(c.text);
        EXPECT_EQ(identity_user_hash(f.path()), c.want) << c.name;
    }
    EXPECT_EQ(identity_user_hash("/nonexistent/identity.txt"), std::nullopt);
}

TEST(StreamDispatch, EffortThreadAndUserPerEndpointKind) {
    FakeModelServer server;
    TempFile identity("Email: ann@example.com\n");
    auto session = std::make_shared<ScriptedSession>();
    auto byok = [](ByokEffort::Kind k, std::string word, std::optional<std::string> floor, byok::Api api) {
        ByokSettings b;
        b.reasoning_effort = {k, std::move(word)};
        b.min_reasoning_effort = std::move(floor);
        b.api = api;
        return b;
    };
    using K = ByokEffort::Kind;
    struct Case {
        std::string name;
        std::string key;
        std::optional<ByokSettings> byok;
        std::optional<std::string> asked;
        std::string target;
        std::optional<std::string> effort;  // as sent
        std::optional<std::string> cache_key;
        std::optional<std::string> thread_header;
    };
    const std::string user = hashed_user_id("ann@example.com");
    const std::vector<Case> cases = {
        {"gateway default effort", "tarnwick_gateway", std::nullopt, std::nullopt, "/v1/responses", "low",
         openai_compat::prompt_cache_key("t1", user), "t1"},
        {"byok chat raised to floor", "byok", byok(K::Fixed, "low", "medium", byok::Api::ChatCompletions), "high",
         "/chat/completions", "medium", std::nullopt, std::nullopt},
        {"byok chat unranked kept", "byok", byok(K::Fixed, "turbo", "medium", byok::Api::ChatCompletions), std::nullopt,
         "/chat/completions", "turbo", std::nullopt, std::nullopt},
        {"byok off sends none", "byok", byok(K::Off, "", "high", byok::Api::ChatCompletions), "high", "/chat/completions",
         std::nullopt, std::nullopt, std::nullopt},
        {"byok auto passes the request's", "byok", byok(K::Auto, "", std::nullopt, byok::Api::Responses), "minimal",
         "/responses", "minimal", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        LlmSettings s;
        s.llm_provider = c.key;
        s.llm_base_url = server.base_url();
        s.identity_path = identity.path();
        s.byok = c.byok;
        auto p = *llm_provider_from_config("k", s, {session, {}, {}});
        ChatRequest r;
        r.model = "m";
        r.messages = {msg(Role::User, "hi")};
        r.reasoning_effort = c.asked;
        r.thread_id = "t1";
        auto items = collect(*p.stream(r));
        ASSERT_FALSE(items.empty()) << c.name;
        EXPECT_TRUE(std::holds_alternative<event::Done>(items.back())) << c.name << ": " << describe(items.back());
        auto req = server.requests().back();
        EXPECT_EQ(req.target, c.target) << c.name;
        json body = req.json();
        std::optional<std::string> effort;
        if (body.contains("reasoning_effort")) effort = body["reasoning_effort"];
        if (body.contains("reasoning")) effort = body["reasoning"]["effort"];
        EXPECT_EQ(effort, c.effort) << c.name;
        std::optional<std::string> key;
        if (body.contains("prompt_cache_key")) key = body["prompt_cache_key"];
        EXPECT_EQ(key, c.cache_key) << c.name;
        EXPECT_EQ(req.header("x-thread-id"), c.thread_header) << c.name;
    }
}

// Records of this test's calls in the diagnostics ring, oldest first.
std::vector<diag::LlmTrace> traces_of(const std::string& model, bool inline_ring = false) {
    std::vector<diag::LlmTrace> out;
    for (auto& t : inline_ring ? diag::recent_inline_traces() : diag::recent_llm_traces())
        if (t.model == model) out.push_back(t);
    return out;
}

TEST(Trace, CompleteRecordsPromptOutcomeAndError) {
    FakeModelServer server;
    auto p = make_provider("anthropic", server.base_url());
    const std::string model = "trace-complete";
    std::string prompt = std::string(4000, 'a') + std::string(1000, 'b') + std::string(2000, 'c');
    ASSERT_TRUE(complete(p, model, prompt, 64));
    server.push(fake::json_reply(200, R"({"content":[]})"));
    ASSERT_TRUE(complete(p, model, "p", 64));
    server.push(fake::json_reply(503, "down"));
    ASSERT_FALSE(complete(p, model, "p", 64));
    auto rs = traces_of(model);
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].api, "complete");
    EXPECT_EQ(rs[0].backend, "anthropic");
    EXPECT_EQ(rs[0].messages.at(0).content,
              std::string(4000, 'a') + "\n…[1000 chars elided]…\n" + std::string(2000, 'c'));
    EXPECT_TRUE(rs[0].messages[0].instructions);
    EXPECT_EQ(rs[0].max_tokens, 64u);
    EXPECT_TRUE(rs[0].completed && rs[0].started_streaming);
    EXPECT_EQ(rs[0].output_tokens, 5u);
    EXPECT_EQ(server.requests()[0].json()["messages"][0]["content"], prompt);  // the request carries all of it
    EXPECT_TRUE(rs[1].completed);
    EXPECT_FALSE(rs[1].started_streaming);
    EXPECT_EQ(rs[2].error, "Anthropic error 503 Service Unavailable: down");
    EXPECT_TRUE(rs[2].completed);
    EXPECT_FALSE(rs[2].started_streaming);
    EXPECT_LT(rs[1].id, rs[2].id);
    EXPECT_TRUE(traces_of(model, true).empty());
}

TEST(Trace, StreamRecordsItemsAndIsPushedOnceEvenWhenDropped) {
    FakeModelServer server;
    auto p = make_provider("byok", server.base_url(), "k", [] {
        ByokSettings b;
        b.api = byok::Api::ChatCompletions;
        return b;
    }());
    const std::string model = "trace-stream";
    ChatRequest r;
    r.model = model;
    r.messages = {msg(Role::System, std::string(30'000, 's')), msg(Role::User, "hi")};
    r.usage_kind = "inline";
    r.tools = {ToolSpec{"lookup", "d", nullptr}};
    server.push(fake::sse_reply({fake::sse(R"({"choices":[{"delta":{"content":"a","tool_calls":[{"index":0,"id":"c","function":{"name":"lookup","arguments":"{}"}}]}}]})"),
                                 fake::sse(R"({"choices":[{"delta":{"content":"b"},"finish_reason":"length"}],"usage":{"completion_tokens":9}})"),
                                 fake::sse("[DONE]")}));
    auto s = p.stream(r);
    collect(*s);
    EXPECT_FALSE(s->next());  // polling after the end pushes nothing more
    s.reset();
    auto rs = traces_of(model);
    ASSERT_EQ(rs.size(), 1u);
    const auto& t = rs[0];
    EXPECT_EQ(t.api, "stream_chat");
    EXPECT_EQ(t.backend, "byok");
    EXPECT_EQ(t.response, "ab");
    EXPECT_EQ(t.output_tokens, 9u);
    EXPECT_EQ(t.error, "AI response incomplete: max_output_tokens");
    EXPECT_TRUE(t.completed && t.started_streaming);
    ASSERT_EQ(t.tool_calls.size(), 1u);
    EXPECT_EQ(t.tool_calls[0].name, "lookup");
    EXPECT_EQ(t.tools, std::vector<std::string>{"lookup"});
    EXPECT_EQ(t.messages[0].content, diag::truncate_chars(std::string(30'000, 's'), 24'000));
    EXPECT_EQ(traces_of(model, true).size(), 1u);

    // Dropped after the first text: pushed with completed false.
    FakeReply slow = fake::sse_reply(fake::chat_stream_events({"x", "y"}, "stop", 1));
    slow.end = FakeReply::End::Hang;
    server.push(slow);
    auto s2 = p.stream(ChatRequest{model, {msg(Role::User, "x")}});
    while (auto e = s2->next())
        if (std::holds_alternative<event::TextDelta>(*e)) break;
    s2.reset();
    rs = traces_of(model);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_TRUE(rs[1].started_streaming);
    EXPECT_FALSE(rs[1].completed);
    EXPECT_FALSE(rs[1].error);
}

TEST(TraceCap, RemovesMiddleMessagesThenCutsTheRest) {
    auto many = [](int n, std::size_t size) {
        std::vector<trace::TraceMessage> v(n);
        for (auto& m : v) m.content = std::string(size, 'x');
        return v;
    };
    auto [a, removed_a] = trace::cap_messages(many(20, 5000));
    EXPECT_EQ(removed_a, 8u);
    EXPECT_EQ(a.size(), 12u);
    auto [b, removed_b] = trace::cap_messages(many(8, 20000));
    EXPECT_EQ(removed_b, 2u);
    ASSERT_EQ(b.size(), 6u);
    EXPECT_EQ(b[0].content, diag::truncate_chars(std::string(20000, 'x'), 9952));
    auto [c, removed_c] = trace::cap_messages(many(3, 100));
    EXPECT_EQ(removed_c, 0u);
    EXPECT_EQ(c.size(), 3u);
}

TEST(Collectors, JoinTextOrFailOnIncompleteAndErrors) {
    struct Case {
        std::string name;
        FakeReply reply;
        std::string text;
        unsigned tokens;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"joined", fake::sse_reply(fake::responses_stream_events({"Hel", "lo"}, 7)), "Hello", 7, ""},
        {"incomplete",
         fake::sse_reply({fake::sse(R"({"type":"response.output_text.delta","delta":"a"})"),
                          fake::sse(R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"},"usage":{"output_tokens":7}}})")}),
         "", 0, "AI response incomplete: max_output_tokens (7 output tokens)"},
        {"error item", fake::json_reply(500, "x"), "", 0, "OpenAI-compat 500 Internal Server Error: x"},
    };
    for (const auto& c : cases) {
        FakeModelServer server;
        auto p = make_provider("openai_compat", server.base_url());
        server.push(c.reply);
        auto r = complete_streamed(p, "m", "prompt", "high", 100);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
            EXPECT_EQ(r->text, c.text);
            EXPECT_EQ(r->output_tokens, c.tokens);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        }
        auto body = server.requests().back().json();
        EXPECT_EQ(body["max_output_tokens"], 100) << c.name;
        EXPECT_EQ(body["input"], json::parse(R"([{"content":"prompt","role":"user"}])")) << c.name;
    }
}

// The same hostile replies against every provider's stream.
TEST(BadStreams, EveryProviderEndsWithOneClearError) {
    struct Arm {
        std::string key;
        std::optional<ByokSettings> byok;
        std::vector<std::string> events;  // a good stream for this arm
    };
    ByokSettings chat;
    chat.api = byok::Api::ChatCompletions;
    const std::vector<Arm> arms = {
        {"openai_compat", std::nullopt, fake::responses_stream_events({"Hel", "lo"}, 2)},
        {"byok", chat, fake::chat_stream_events({"Hel", "lo"}, "stop", 2)},
        {"anthropic", std::nullopt, fake::anthropic_stream_events({"Hel", "lo"}, 2)},
        {"azure_openai", std::nullopt, fake::chat_stream_events({"Hel", "lo"}, "stop", 2)},
    };
    for (const auto& arm : arms) {
        // Replies that hang get a short client time-out; the others a roomy one.
        // The client's time-out is the whole exchange's: it ends a silent
        // reply at once, and a stalled one only once its first event has
        // come, which a busy machine can take a while to deliver.
        enum class Ends { Whole, Silent, Stalls };
        auto items_for = [&](FakeReply reply, Ends ends = Ends::Whole) {
            FakeModelServer server;
            ProviderDeps deps;
            deps.http.total_timeout = ends == Ends::Silent   ? std::chrono::milliseconds(400)
                                      : ends == Ends::Stalls ? std::chrono::milliseconds(3'000)
                                                             : std::chrono::milliseconds(20'000);
            auto p = make_provider(arm.key, server.base_url(), "k", arm.byok, deps);
            server.push(std::move(reply));
            return describe_all(collect(*p.stream(ChatRequest{"m", {msg(Role::User, "hi")}})));
        };
        auto good = items_for(fake::sse_reply(arm.events));
        ASSERT_GE(good.size(), 3u) << arm.key;
        EXPECT_TRUE(good.back().starts_with("done:")) << arm.key;

        // One byte per read gives the same items.
        std::string whole;
        for (const auto& e : arm.events) whole += e;
        FakeReply bytes;
        for (char ch : std::string("\xEF\xBB\xBF") + whole) bytes.pieces.emplace_back(1, ch);
        bytes.delay = std::chrono::milliseconds(0);
        EXPECT_EQ(items_for(bytes), good) << arm.key;

        // The connection stays open after the terminal event: the stream still ends.
        FakeReply open = fake::sse_reply(arm.events);
        open.end = FakeReply::End::Hang;
        auto open_items = items_for(open);
        EXPECT_EQ(open_items, good) << arm.key;

        // Cut in the middle of the stream.
        FakeReply cut = fake::sse_reply({arm.events[0], arm.events[1]});
        cut.end = FakeReply::End::Cut;
        auto cut_items = items_for(cut);
        EXPECT_TRUE(cut_items.back().starts_with("error:sse: Transport error: ")) << arm.key << ": " << cut_items.back();

        // Invalid UTF-8 in the data.
        auto bad_utf8 = items_for(fake::sse_reply({arm.events[0], fake::sse("{\"x\":\"\xFF\"}")}));
        EXPECT_TRUE(bad_utf8.back().starts_with("error:sse: UTF8 error: ")) << arm.key << ": " << bad_utf8.back();

        // A line that never ends is stopped by the line cap, not by memory.
        FakeReply endless;
        endless.headers = {{"content-type", "text/event-stream"}};
        int sent = 0;
        endless.generator = [&sent]() -> std::optional<std::string> {
            if (++sent > 40) return std::nullopt;
            return std::string(64 * 1024, 'x');
        };
        auto endless_items = items_for(endless);
        EXPECT_TRUE(endless_items.back().starts_with("error:sse: Parse error: ")) << arm.key << ": " << endless_items.back();

        // No reply at all: the client's time-out ends it.
        FakeReply silent;
        silent.hang_before_reply = true;
        auto silent_items = items_for(silent, Ends::Silent);
        ASSERT_EQ(silent_items.size(), 1u) << arm.key;
        EXPECT_TRUE(silent_items[0].starts_with("error:request failed: ")) << arm.key << ": " << silent_items[0];

        // The stream stalls after its first event.
        FakeReply stall = fake::sse_reply({arm.events[0]});
        stall.end = FakeReply::End::Hang;
        auto stall_items = items_for(stall, Ends::Stalls);
        EXPECT_TRUE(stall_items.back().starts_with("error:sse: Transport error: ")) << arm.key << ": " << stall_items.back();
    }
}

}  // namespace
}  // namespace tarnwick::llm

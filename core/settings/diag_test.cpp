#include "core/settings/diag.h"

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "base/unicode.h"

namespace tarnwick::diag {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(Diag, TruncateCountsCharactersNotBytes) {
    EXPECT_EQ(truncate_chars("abcdef", 6), "abcdef");
    EXPECT_EQ(truncate_chars("abcdefg", 6), "abcd\n…[1 chars elided]…\nfg");
    std::string wide = repeat("é", 12'000);
    EXPECT_EQ(truncate_chars(wide, 12'000), wide);
    std::string text = repeat("a", 8'000) + "X" + repeat("b", 4'000);
    EXPECT_EQ(truncate_chars(text, 12'000), repeat("a", 8'000) + "\n…[1 chars elided]…\n" + repeat("b", 4'000));
    EXPECT_EQ(text::char_count(truncate_chars(repeat("ü", 50), 10)), 10 + text::char_count("\n…[40 chars elided]…\n"));
}

// The rings are process-wide, so this test runs in a child process of its own.
template <class F>
void in_child(F f) {
    pid_t pid = fork();
    if (pid == 0) {
        f();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed";
}

TEST(Diag, RingsKeepTheLastTracesInOrder) {
    in_child([] {
        ::unsetenv("TARNWICK_NO_DIAG");
        EXPECT_EQ(process_label(), "unknown");
        set_process_label("daemon");
        set_process_label("other");
        for (int i = 1; i <= 17; ++i) {
            auto g = LlmTraceGuard::open("byok", "complete", "m");
            ASSERT_NE(g.trace(), nullptr);
            EXPECT_EQ(g.trace()->id, static_cast<std::uint64_t>(i));
            EXPECT_EQ(g.trace()->process, "daemon");
            const char* kinds[] = {"inline", "Inline", "inline ", "chat"};
            g.trace()->usage_kind = kinds[i % 4];
            g.trace()->response = repeat("r", 12'001);
            if (i % 2) push_llm_trace(g);  // the others close when dropped
        }
        auto all = recent_llm_traces();
        ASSERT_EQ(all.size(), 16u);
        EXPECT_EQ(all.front().id, 2u);
        EXPECT_EQ(all.back().id, 17u);
        EXPECT_EQ(text::char_count(all.back().response), 12'000 + text::char_count("\n…[1 chars elided]…\n"));
        auto inl = recent_inline_traces();
        ASSERT_EQ(inl.size(), 3u);  // ids 4, 8, 12, 16 were "inline"
        EXPECT_EQ(inl[0].id, 8u);
        EXPECT_EQ(inl[2].id, 16u);
    });
}

TEST(Diag, SwitchOffStoresNothing) {
    for (const char* value : {"1", "1 ", "0", "true", ""}) {
        in_child([value] {
            ::setenv("TARNWICK_NO_DIAG", value, 1);
            bool off = std::string_view(value) == "1";
            EXPECT_EQ(enabled(), !off);
            {
                auto g = LlmTraceGuard::open("byok", "complete", "m");
                EXPECT_EQ(g.trace() == nullptr, off);
            }
            EXPECT_EQ(recent_llm_traces().size(), off ? 0u : 1u);
        });
    }
}

TEST(Diag, JsonFormOmitsAbsentFields) {
    LlmTrace t;
    t.id = 3;
    t.process = "daemon";
    t.backend = "byok";
    t.api = "stream_chat";
    t.model = "m";
    t.messages = {{"system", "be brief", {}, std::nullopt, true}, {"tool", "42", {"c1"}, "call-1", false}};
    t.response = "hi";
    auto j = trace_to_json(t);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "process", "started_at_ms", "duration_ms", "backend", "api",
                                              "model", "messages", "response", "output_tokens",
                                              "started_streaming", "completed"}));
    EXPECT_EQ(j["messages"][0].dump(), R"({"role":"system","content":"be brief","instructions":true})");
    EXPECT_EQ(j["messages"][1].dump(), R"({"role":"tool","content":"42","tool_call_id":"call-1","tool_calls":["c1"]})");

    t.temperature = std::numeric_limits<float>::infinity();
    t.max_tokens = 10;
    t.messages_elided = 2;
    t.error = "boom";
    t.tool_calls = {{"search", "{}"}};
    j = trace_to_json(t);
    EXPECT_TRUE(j["temperature"].is_null());
    t.temperature = 0.7f;
    EXPECT_EQ(trace_to_json(t)["temperature"].dump(), "0.7");
    EXPECT_EQ(j["max_tokens"], 10);
    EXPECT_EQ(j["messages_elided"], 2);
    EXPECT_EQ(j["tool_calls"][0]["name"], "search");
    EXPECT_EQ(j["error"], "boom");
}

TEST(Diag, EventFieldsKeepOrderAndTheLastMessage) {
    EventFieldCollector c;
    c.record("message", "first");
    c.record("a", "1");
    c.record("a", "2");
    c.record("message", "second");
    c.record("b", "true");
    EXPECT_EQ(c.message, "second");
    EXPECT_EQ(c.fields, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"a", "2"}, {"b", "true"}}));
}

}  // namespace
}  // namespace tarnwick::diag

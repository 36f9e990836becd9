#include "daemon/commands/byok_check.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings/byok.h"
#include "core/settings/config.h"
#include "testing/fake_model_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::byok_check {
namespace {

using nlohmann::json;
using testing::FakeModelServer;
using testing::FakeReply;
namespace fake = testing::fake_llm;

TEST(ByokCheckSummary, FoldsWhiteSpaceAndCutsAtEightyCharacters) {
    const std::string eighty(80, 'a');
    const std::string ae80 = [] {
        std::string s;
        for (int i = 0; i < 81; ++i) s += "é";
        return s;
    }();
    struct Case {
        std::string in, want;
    } cases[] = {
        {"  two\n\nlines  and\tspaces \n", "two lines and spaces"},
        {eighty, eighty},
        {eighty + "b", eighty + "…"},
        {std::string(200, 'x'), std::string(80, 'x') + "…"},
        // Counted in characters, not bytes.
        {ae80, ae80.substr(0, 160) + "…"},
        {" \n\t ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(summarize(c.in), c.want) << c.in;
}

std::string tool_call_chunk(const std::string& id, const std::string& name, const std::string& args,
                            int index = 0) {
    json piece = {{"index", index}, {"id", id}, {"type", "function"},
                  {"function", {{"name", name}, {"arguments", args}}}};
    return fake::sse(json({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {piece}}}}, {"finish_reason", nullptr}}}}})
                         .dump());
}

FakeReply tool_reply(std::vector<std::string> calls) {
    calls.push_back(fake::sse(
        json({{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}).dump()));
    calls.push_back(fake::sse("[DONE]"));
    return fake::sse_reply(std::move(calls));
}

FakeReply stream_text(const std::string& text) { return fake::sse_reply(fake::chat_stream_events({text}, "stop", 3)); }

class ByokCheck : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("TARNWICK_E2E", std::nullopt);
        env.set("TARNWICK_E2E_LLM_BASE_URL", std::nullopt);
        path = dir.path() / "byok.toml";
        write("base_url = \"" + server.base_url() + "/v1\"\napi_key = \"k-123\"\nchat_model = \"chat-m\"\n"
              "background_model = \"bg-m\"\nreasoning_effort = \"auto\"\nmin_reasoning_effort = \"low\"\n");
    }
    void write(const std::string& text) { std::ofstream(path) << text; }
    config::Config settings() {
        auto cfg = config::Config::defaults();
        byok::apply_to_config(cfg, path);
        return cfg;
    }
    Result<void> run_check(const config::Config& cfg) {
        Options o;
        o.byok_path = path;
        o.clock = &clock;
        return run(cfg, o, out);
    }

    testing::ScopedEnv env;
    testing::TempDir dir;
    FakeModelServer server;
    std::filesystem::path path;
    ManualClock clock;
    std::ostringstream out;
};

TEST_F(ByokCheck, AllThreeChecksPassAndTheToolResultGoesBackToTheModel) {
    server.push(fake::json_reply(200, fake::chat_completion_body("The user  wrote\nto Tova.", 5)));
    server.push(stream_text("Could you send me the deck by tomorrow? Thanks!"));
    server.push(tool_reply({tool_call_chunk("call_1", "search_memory", "{\"query\":\"Q3 budget\"}"),
                            tool_call_chunk("call_2", "search_memory", "{\"query\":\"Q3\"}", 1)}));
    server.push(stream_text("You kept travel flat."));

    auto r = run_check(settings());
    ASSERT_TRUE(r) << r.error().to_string();
    const std::string base = server.base_url() + "/v1";
    EXPECT_EQ(out.str(),
              "BYOK check against " + base +
                  "\n"
                  "  chat model:       chat-m\n"
                  "  background model: bg-m\n"
                  "  api: ChatCompletions, reasoning_effort: PerRequest, min_reasoning_effort: \"low\"\n\n"
                  "PASS  background completion (memory, chronicle, nudges) (0 ms): The user wrote to Tova.\n"
                  "PASS  streamed rewrite (Tarnwick key) (0 ms): Could you send me the deck by tomorrow? Thanks!\n"
                  "PASS  tool call round trip (chat, memory lookups) (0 ms): called search_memory({\"query\":\"Q3 "
                  "budget\"}) then answered You kept travel flat.\n"
                  "\nAll checks passed. Tarnwick reads byok.toml again by itself: no restart is needed.\n");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].json()["model"], "bg-m");
    EXPECT_EQ(reqs[1].json()["model"], "chat-m");
    EXPECT_EQ(reqs[1].json()["messages"][0]["role"], "system");
    const json first = reqs[2].json();
    EXPECT_EQ(first["tools"][0]["function"]["name"], "search_memory");
    EXPECT_EQ(first["tools"][0]["function"]["parameters"]["required"], json::array({"query"}));
    // The second turn carries the assistant's calls and one answer per call.
    const json msgs = reqs[3].json()["messages"];
    ASSERT_EQ(msgs.size(), 5u);
    EXPECT_EQ(msgs[2]["role"], "assistant");
    EXPECT_EQ(msgs[2]["tool_calls"].size(), 2u);
    for (int i : {3, 4}) {
        EXPECT_EQ(msgs[i]["role"], "tool");
        EXPECT_EQ(msgs[i]["content"], "2026-09-30: Kept Q3 travel flat, moved 10% to hiring.");
    }
    EXPECT_EQ(msgs[3]["tool_call_id"], "call_1");
    EXPECT_EQ(msgs[4]["tool_call_id"], "call_2");
}

TEST_F(ByokCheck, EachFailingCheckIsReportedAndTheOthersStillRun) {
    struct Case {
        std::string name;
        std::vector<FakeReply> tool_turns;
        std::string want_line;
    };
    std::vector<Case> cases = {
        {"answered without the tool",
         {stream_text("It was   flat.")},
         "FAIL  tool call round trip (chat, memory lookups) (0 ms): the model answered without calling the tool: "
         "It was flat.\n"},
        {"unknown tool",
         {tool_reply({tool_call_chunk("c", "delete_everything", "{}")})},
         "FAIL  tool call round trip (chat, memory lookups) (0 ms): the model called an unknown tool "
         "delete_everything\n"},
        {"empty final answer",
         {tool_reply({tool_call_chunk("c", "search_memory", "{}")}), stream_text(" \n ")},
         "FAIL  tool call round trip (chat, memory lookups) (0 ms): the model returned no text\n"},
        {"cut off",
         {fake::sse_reply(fake::chat_stream_events({"part"}, "length", 3))},
         "FAIL  tool call round trip (chat, memory lookups) (0 ms): the response was cut off (max_output_tokens)\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        out.str("");
        server.push(fake::json_reply(200, fake::chat_completion_body("fine", 1)));
        server.push(stream_text("fine"));
        for (auto& t : c.tool_turns) server.push(std::move(t));
        auto r = run_check(settings());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "1 of 3 checks failed");
        EXPECT_NE(out.str().find("PASS  streamed rewrite (Tarnwick key) (0 ms): fine\n"), std::string::npos);
        EXPECT_NE(out.str().find(c.want_line), std::string::npos) << out.str();
        EXPECT_EQ(out.str().find("All checks passed"), std::string::npos);
    }
}

TEST_F(ByokCheck, ArgumentsThatAreNotJsonAndAFailingEndpointFail) {
    server.push(fake::json_reply(400, "{\"error\":{\"message\":\"boom\"}}"));
    server.push(stream_text("  "));
    server.push(tool_reply({tool_call_chunk("c", "search_memory", "{query")}));
    auto r = run_check(settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "3 of 3 checks failed");
    const std::string text = out.str();
    EXPECT_NE(text.find("FAIL  background completion (memory, chronicle, nudges) (0 ms): "), std::string::npos);
    EXPECT_NE(text.find("FAIL  streamed rewrite (Tarnwick key) (0 ms): the model returned no text\n"),
              std::string::npos);
    EXPECT_NE(text.find("FAIL  tool call round trip (chat, memory lookups) (0 ms): tool arguments are not JSON ("),
              std::string::npos);
    EXPECT_NE(text.find("): {query\n"), std::string::npos) << text;
}

TEST_F(ByokCheck, ProblemsWithTheFileEndTheCheckBeforeAnyRequest) {
    const std::string p = path.string();
    struct Case {
        std::string name;
        std::optional<std::string> file;  // nothing: no file
        std::function<void(config::Config&)> tweak;
        std::string want;
    } cases[] = {
        {"no file", std::nullopt, nullptr, p + " does not exist, so Tarnwick uses its own gateway"},
        {"unknown key", "base_url = \"http://x\"\nchat_model = \"m\"\nx = \"1\"\n", nullptr,
         p + " is invalid: unknown field `x`, expected one of `base_url`, `api_key`, `chat_model`, "
             "`background_model`, `api`, `reasoning_effort`, `min_reasoning_effort`"},
        {"test mode took over", "base_url = \"http://x\"\nchat_model = \"m\"\napi_key = \"k\"\n",
         [](config::Config& c) { c.llm_provider = "openai_compat"; }, "the e2e environment overrides " + p},
        {"no key", "base_url = \"http://x\"\nchat_model = \"m\"\n",
         [](config::Config& c) { c.llm_api_key.reset(); },
         "Tarnwick's AI is off because ~/.tarnwick/byok.toml has a problem. Ask your admin to fix or remove it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        if (c.file) write(*c.file);
        auto cfg = settings();
        if (c.tweak) c.tweak(cfg);
        out.str("");
        auto r = run_check(cfg);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.want);
        EXPECT_EQ(out.str(), "");
    }
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace tarnwick::byok_check

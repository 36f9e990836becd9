#include "daemon/commands/cache_probe.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "testing/fake_model_server.h"
#include "testing/temp_dir.h"

namespace tarnwick::cache_probe {
namespace {

using nlohmann::json;
using testing::FakeModelServer;
using testing::FakeReply;

TEST(CacheProbeFixtures, PrefixAndToolOutputHaveTheirFixedSizes) {
    const std::string prefix = fixture_prefix();
    EXPECT_EQ(text::char_count(prefix), 60'114u);
    EXPECT_TRUE(prefix.starts_with(
        "You are a fixture used to measure prompt caching. Answer every question with the single word OK.\n\n"
        "Reference note 00000: this line"));
    EXPECT_NE(prefix.find("Reference note 00483:"), std::string::npos);
    EXPECT_EQ(prefix.find("Reference note 00484:"), std::string::npos);

    const std::string tool = tool_loop_output();
    EXPECT_EQ(tool.size(), 40'040u);
    EXPECT_NE(tool.find("Result row 00384: fixture text"), std::string::npos);
    EXPECT_EQ(tool.find("Result row 00385"), std::string::npos);

    // 17 characters: "u" and 8 bytes in hexadecimal; case and spaces do
    // not change the key.
    EXPECT_EQ(gateway_user_key(" Ann@Example.COM\n").size(), 17u);
    EXPECT_EQ(gateway_user_key(" Ann@Example.COM\n"), gateway_user_key("ann@example.com"));
    EXPECT_EQ(gateway_user_key(""), "ue3b0c44298fc1c14");
}

// A gateway reply: usage counts and the gateway's headers.
FakeReply gateway(std::uint32_t input, std::uint32_t cached, std::uint32_t written,
                  std::vector<std::pair<std::string, std::string>> headers = {{"x-gateway-cache-mode", "explicit"}},
                  json extra = json::object()) {
    json body = {{"usage",
                  {{"input_tokens", input},
                   {"input_tokens_details", {{"cached_tokens", cached}, {"cache_write_tokens", written}}}}}};
    body.update(extra);
    FakeReply r = testing::fake_llm::json_reply(200, body.dump());
    r.headers = std::move(headers);
    r.headers.push_back({"content-type", "application/json"});
    return r;
}

class CacheProbe : public ::testing::Test {
protected:
    Options options() {
        Options o;
        o.base_url = server.base_url() + "/";
        o.access_token = [] { return Result<std::string>("tok-1"); };
        o.identity_path = dir.path() / "identity.txt";
        o.model = "gpt-5.5";
        o.clock = &clock;
        return o;
    }
    std::vector<std::string> round_lines() {
        std::vector<std::string> out;
        std::istringstream in(text.str());
        for (std::string l; std::getline(in, l);)
            if (l.starts_with("  round ")) out.push_back(l);
        return out;
    }

    testing::TempDir dir;
    FakeModelServer server;
    ManualClock clock;
    std::ostringstream text;
};

TEST_F(CacheProbe, RoundsAreSentAsEachArmAsksAndReported) {
    std::ofstream(dir.path() / "identity.txt") << "Name: Ann\nWork Email:  Ann@Example.com \n";
    // Foreground arm: cold write, warm reads; a priority tier header wins.
    server.push(gateway(6000, 0, 5000, {{"x-gateway-cache-mode", "explicit"}, {"x-gateway-priority", "1"},
                                        {"x-gateway-tier", "standard"}, {"x-gateway-deployment", "east"}},
                        {{"service_tier", "priority"}}));
    server.push(gateway(6000, 300, 0));
    server.push(gateway(6000, 5000, 0));
    // Background arm: the larger of the two write counts; no cache mode.
    server.push(gateway(0, 0, 10, {}));
    FakeReply both = gateway(6000, 0, 0, {{"x-gateway-cache-mode", "explicit"}});
    both.pieces = {json({{"usage", {{"input_tokens", 6000},
                                    {"input_tokens_details", {{"cache_write_tokens", 7}}},
                                    {"prompt_tokens_details", {{"cache_write_tokens", 9}}}}}})
                       .dump()};
    server.push(both);
    server.push(gateway(6000, 0, 0, {{"x-gateway-priority", "true"}, {"x-gateway-tier", "flex"},
                                     {"x-gateway-cache-mode", "explicit"}}));
    // Tool loop arm and effort toggle arm.
    for (int i = 0; i < 3; ++i) server.push(gateway(100, 0, 0));
    server.push(gateway(100, 0, 0));
    server.push(gateway(100, 0, 0));
    server.push(gateway(100, 5000, 0));

    auto r = run(options(), text);
    ASSERT_TRUE(r) << r.error().to_string();
    const std::string out = text.str();
    EXPECT_TRUE(out.starts_with("prompt-cache probe: model=gpt-5.5 prefix=60114 chars (~15028 tokens), 3 rounds per arm\n\n"
                                "── arm: foreground (x-thread-id: inline-rewrite) ──\n"))
        << out;
    auto lines = round_lines();
    ASSERT_EQ(lines.size(), 12u) << out;
    EXPECT_EQ(lines[0], "  round 1: input=6000 cached=0 written=5000 (0.0% hit) in 0 ms [effort=none; served tier=priority "
                        "via east; gateway cache=explicit tier=priority]");
    EXPECT_EQ(lines[1], "  round 2: input=6000 cached=300 written=0 (5.0% hit) in 0 ms [effort=none; served tier=- via -; "
                        "gateway cache=explicit tier=-]");
    EXPECT_EQ(lines[3], "  round 1: input=0 cached=0 written=10 (0.0% hit) in 0 ms [effort=none; served tier=- via -; "
                        "gateway cache=- tier=-]");
    EXPECT_NE(lines[4].find("written=9 "), std::string::npos) << lines[4];
    EXPECT_NE(lines[5].find("tier=flex]"), std::string::npos) << lines[5];
    EXPECT_NE(lines[10].find("[effort=low;"), std::string::npos);
    EXPECT_NE(lines[11].find("[effort=none;"), std::string::npos);

    // Only the foreground arm read warm tokens.
    EXPECT_NE(out.find("── verdict ──\nOnly the priority arm cached, which is backwards"), std::string::npos) << out;
    EXPECT_NE(out.find("  background (x-thread-id: cache-probe): the gateway served at least one round UNSHAPED"),
              std::string::npos);
    EXPECT_NE(out.find("  foreground (x-thread-id: inline-rewrite): warm rounds wrote 0 cache tokens — explicit "
                       "breakpoints hold\n"),
              std::string::npos);
    EXPECT_NE(out.find("  effort toggle (inline-rewrite; reasoning none → low → none): switching effort none→low read 0, "
                       "switching back read 5000 — reasoning effort IS part of the cached head."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  tool loop  (cache-probe + synthetic function_call_output): cold 0 ms, warm avg 0 ms\n"),
              std::string::npos);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 12u);
    const std::string user = gateway_user_key("ann@example.com");
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reqs[i].target, "/v1/responses");
        EXPECT_EQ(reqs[i].header("authorization"), "Bearer tok-1");
        EXPECT_EQ(reqs[i].header("x-usage-kind"), "cache_probe");
        const json body = reqs[i].json();
        const std::string thread = (i < 3 || i >= 9) ? "inline-rewrite" : "cache-probe";
        EXPECT_EQ(reqs[i].header("x-thread-id"), thread);
        EXPECT_EQ(body["prompt_cache_key"], user + "|" + thread);
        EXPECT_EQ(body["stream"], false);
        EXPECT_EQ(body["store"], false);
        EXPECT_EQ(body["reasoning"]["effort"], i == 10 ? "low" : "none");
        const bool tool_loop = i >= 6 && i < 9;
        EXPECT_EQ(body["input"].size(), tool_loop ? 4u : 2u);
        EXPECT_EQ(body.contains("tools"), tool_loop);
        if (tool_loop) {
            EXPECT_EQ(body["input"][2]["arguments"], "{}");
            EXPECT_EQ(body["input"][3]["output"].get<std::string>().size(), 40'040u);
        }
    }
}

TEST_F(CacheProbe, VerdictFollowsWhichOfTheFirstTwoArmsReadsWarm) {
    struct Case {
        std::string name;
        std::uint32_t fg_round3, bg_round3;
        std::string verdict_start, effort_note;
    } cases[] = {
        {"neither", 0, 0, "Neither arm caches.", ": inconclusive (round 2/3 missing or both 0)\n"},
        {"background only", 0, 40, "Caching works WITHOUT priority and fails WITH it.", ""},
        {"both", 40, 40, "Caching WORKS on both arms", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        text.str("");
        // Arm 1 reads in its cold round only, which does not count.
        server.push(gateway(100, 90, 0));
        server.push(gateway(100, 0, 0));
        server.push(gateway(100, c.fg_round3, 0));
        server.push(gateway(100, 0, 3));
        server.push(gateway(100, 0, 4));
        server.push(gateway(100, c.bg_round3, 0));
        for (int i = 0; i < 6; ++i) server.push(gateway(100, 0, 0));
        ASSERT_TRUE(run(options(), text));
        const std::string out = text.str();
        EXPECT_NE(out.find("── verdict ──\n" + c.verdict_start), std::string::npos) << out;
        EXPECT_NE(out.find("  background (x-thread-id: cache-probe): warm rounds still WROTE 4 cache tokens"),
                  std::string::npos)
            << out;
        if (!c.effort_note.empty()) {
            EXPECT_NE(out.find(c.effort_note), std::string::npos) << out;
        }
    }
}

TEST_F(CacheProbe, FailuresEndTheProbeWithoutAVerdict) {
    auto o = options();
    o.access_token = [] { return Result<std::string>(fail("not signed in")); };
    auto signed_out = run(o, text);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().to_string(), "not signed in (not signed in) — sign in to the app first");
    EXPECT_EQ(text.str(), "");
    EXPECT_EQ(server.request_count(), 0u);

    o = options();
    o.base_url = "";
    EXPECT_FALSE(run(o, text));
    EXPECT_EQ(text.str(), "");

    struct Case {
        std::string name;
        FakeReply second;
        std::string want;
    } cases[] = {
        {"rate limited", testing::fake_llm::json_reply(429, std::string(500, 'z')),
         "probe call failed: 429 Too Many Requests " + std::string(400, 'z')},
        {"not JSON", testing::fake_llm::json_reply(200, "<html>"), "probe response was not JSON: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        text.str("");
        server.push(gateway(10, 0, 0));
        server.push(std::move(c.second));
        auto r = run(options(), text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().to_string().starts_with(c.want)) << r.error().to_string();
        EXPECT_EQ(round_lines().size(), 1u);
        EXPECT_EQ(text.str().find("verdict"), std::string::npos);
    }
}

}  // namespace
}  // namespace tarnwick::cache_probe

#include "bench/latency_probe.h"

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/commands/cache_probe.h"
#include "testing/fake_model_server.h"
#include "testing/temp_dir.h"

namespace tarnwick::latency_probe {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeModelServer;
using testing::FakeReply;
namespace fake_llm = testing::fake_llm;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string sidecar(const std::string& outcome, const json& requests) {
    return json({{"outcome", outcome}, {"requests", requests}, {"extra", 1}}).dump();
}

TEST(LatencyProbeParts, ArmsMediansAndSidecars) {
    EXPECT_EQ(parse_arms(" a@ , b@low,c"), (std::vector<ProbeArm>{{"a", ""}, {"b", "low"}}));
    EXPECT_EQ(parse_arms("m@x@y"), (std::vector<ProbeArm>{{"m", "x@y"}}));
    EXPECT_TRUE(parse_arms("gpt").empty());
    EXPECT_TRUE(parse_arms("").empty());

    EXPECT_EQ(median_p90({}), "-");
    EXPECT_EQ(median_p90({7}), "7/7");
    EXPECT_EQ(median_p90({10, 20}), "20/20");
    EXPECT_EQ(median_p90({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), "6/9");

    testing::TempDir dir;
    const json one = json::array({{{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}});
    write(dir.path() / "2024-05-01.tone.json", sidecar("ok", one));
    write(dir.path() / "2024-05-02.tone.json", sidecar("okay", one));
    write(dir.path() / "latest.tone.json", sidecar("ok", one));
    write(dir.path() / "plain.json", sidecar("ok", one));
    write(dir.path() / "failed.tone.json", sidecar("failed", one));
    write(dir.path() / "two.tone.json", sidecar("ok", json::array({one[0], one[0]})));
    write(dir.path() / "empty.tone.json", sidecar("ok", json::array({{{"messages", json::array()}}})));
    write(dir.path() / "broken.tone.json", "{not json");
    auto listed = list_sidecars(dir.path());
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& p : *listed) names.push_back(p.filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"2024-05-01.tone.json", "2024-05-02.tone.json", "broken.tone.json",
                                               "empty.tone.json", "failed.tone.json", "two.tone.json"}));
    std::vector<std::string> loadable;
    for (const auto& p : *listed)
        if (auto t = load_sidecar(p)) loadable.push_back(p.filename().string());
    std::sort(loadable.begin(), loadable.end());
    EXPECT_EQ(loadable, (std::vector<std::string>{"2024-05-01.tone.json", "2024-05-02.tone.json"}));
    auto missing = list_sidecars(dir.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().starts_with("reading " + (dir.path() / "nope").string()))
        << missing.error().to_string();
}

class LatencyProbe : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "logs" / "inline-traces");
        write(dir.path() / "identity.txt", "Name: Ann\nWork Email:  Ann@Example.com \n");
    }
    Options options(std::vector<std::string> args) {
        Options o;
        o.base_url = server.base_url() + "/";
        o.access_token = [] { return Result<std::string>("tok-1"); };
        o.identity_path = dir.path() / "identity.txt";
        o.log_dir = dir.path() / "logs";
        o.args = std::move(args);
        return o;
    }
    void trace(const std::string& name, const std::string& content) {
        const json req = json::array({{{"messages", json::array({{{"role", "system"}, {"content", "Rewrite."}},
                                                                 {{"role", "user"}, {"content", content}},
                                                                 {{"role", "user"}, {"content", json::array()}}})}}});
        write(dir.path() / "logs" / "inline-traces" / name, sidecar("ok", req));
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(text.str());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Replaces the millisecond figures, which depend on the machine.
    static std::string timeless(const std::string& line) {
        return std::regex_replace(line, std::regex("(hdr|ttft|body|text_done|completed|total)=[0-9]+(/[0-9]+)?"),
                                  "$1=T");
    }

    testing::TempDir dir;
    FakeModelServer server;
    std::ostringstream text;
};

TEST_F(LatencyProbe, ReplaysEveryTraceOnEveryArmAndSummarises) {
    trace("2024-05-01.tone.json", "first draft");
    trace("2024-05-02.tone.json", "second");
    // Six round trips (warm-up and five timed); any status counts.
    for (int i = 0; i < 6; ++i) server.push(fake_llm::json_reply(404, "{}"));
    // Newest trace first: arm a, then arm b.
    FakeReply a1 = fake_llm::sse_reply(fake_llm::responses_stream_events({"Hel", "lo\xC3\xA9"}, 5, 1000, 500));
    a1.headers.push_back({"x-gateway-deployment", "east"});
    server.push(a1);
    server.push(fake_llm::json_reply(429, R"({"error":"slow down"})"));
    // Second trace starts with arm b: no text, no completion event.
    server.push(fake_llm::sse_reply({fake_llm::sse(json({{"type", "response.created"}}).dump())}));
    server.push(fake_llm::sse_reply({fake_llm::sse(json({{"type", "response.failed"}, {"why", "boom"}}).dump())}));

    auto r = run(options({"tarnwick_d", "--latency-probe", "--arms", "a@none, b@low", "--n", "+5"}), text);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto l = lines();
    ASSERT_GE(l.size(), 12u) << text.str();
    EXPECT_TRUE(l[0].starts_with("gateway round trip (warm, no upstream): ")) << l[0];
    EXPECT_EQ(l[1], "inline latency probe: 2 traces \xC3\x97 2 arms from " + (dir.path() / "logs" / "inline-traces").string());
    EXPECT_EQ(l[2], "");
    EXPECT_EQ(l[3], "\xE2\x94\x80\xE2\x94\x80 trace 1/2: 2024-05-02.tone.json (3 messages, 14 chars) \xE2\x94\x80\xE2\x94\x80");
    EXPECT_EQ(timeless(l[4]), "  a@none: hdr=T ttft=T body=T +text_done=- +completed=T total=T ms | in=1000 cached=500 "
                              "out=5 tok (6 chars) | east@-");
    EXPECT_EQ(l[5], "  b@low: FAILED \xE2\x80\x94 429 Too Many Requests {\"error\":\"slow down\"}");
    EXPECT_EQ(l[6], "\xE2\x94\x80\xE2\x94\x80 trace 2/2: 2024-05-01.tone.json (3 messages, 19 chars) \xE2\x94\x80\xE2\x94\x80");
    EXPECT_EQ(timeless(l[7]), "  b@low: hdr=T ttft=- body=- +text_done=- +completed=- total=T ms | in=0 cached=0 out=0 "
                              "tok (0 chars) | -@-");
    EXPECT_TRUE(l[8].starts_with("  a@none: FAILED \xE2\x80\x94 stream error: ")) << l[8];
    EXPECT_NE(l[8].find("boom"), std::string::npos);
    EXPECT_EQ(l[10], "\xE2\x94\x80\xE2\x94\x80 summary (median / p90, ms) \xE2\x94\x80\xE2\x94\x80");
    EXPECT_EQ(timeless(l[11]), "  a@none: n=1 hdr=T ttft=T body=T +text_done=- +completed=T total=T | out_tok=5/5 | "
                               "cache hits 1/1");
    EXPECT_EQ(timeless(l[12]), "  b@low: n=1 hdr=T ttft=- body=- +text_done=- +completed=- total=T | out_tok=0/0 | "
                               "cache hits 0/1");

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 10u);
    EXPECT_EQ(reqs[0].method, "GET");
    const auto& replay = reqs[6];
    EXPECT_EQ(replay.target, "/v1/responses");
    EXPECT_EQ(replay.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(replay.header("x-thread-id"), "inline-rewrite");
    EXPECT_EQ(replay.header("x-usage-kind"), "latency_probe");
    const json body = replay.json();
    EXPECT_EQ(body["model"], "a");
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["store"], false);
    EXPECT_EQ(body["reasoning"], json({{"effort", "none"}}));
    EXPECT_EQ(body["prompt_cache_key"], cache_probe::gateway_user_key("ann@example.com") + "|inline-rewrite");
    EXPECT_EQ(body["input"][1]["content"], "second");
    EXPECT_EQ(body.size(), 6u);
    EXPECT_EQ(reqs[7].json()["model"], "b");
}

TEST_F(LatencyProbe, FailuresBeforeAnyOutput) {
    trace("2024-05-01.tone.json", "x");
    struct Case {
        std::vector<std::string> args;
        std::function<void(Options&)> change;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {{"--latency-probe", "--arms", "nomodel"}, nullptr, "--arms wants model@effort"},
        {{"--latency-probe", "--traces", (dir.path() / "none").string()}, nullptr, "reading " + (dir.path() / "none").string()},
        {{"--latency-probe", "--n", "0"}, nullptr, "no replayable .tone.json sidecars in "},
        {{"--latency-probe"}, [](Options& o) { o.access_token = [] { return Result<std::string>(fail("not signed in")); }; },
         "not signed in (not signed in) \xE2\x80\x94 sign in to the app first"},
        {{"--latency-probe"}, [](Options& o) { o.base_url.clear(); }, "the hosted gateway's address is not configured"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        Options o = options(c.args);
        if (c.change) c.change(o);
        auto r = run(o, out);
        ASSERT_FALSE(r) << c.message_start;
        EXPECT_TRUE(r.error().to_string().starts_with(c.message_start)) << r.error().to_string();
        EXPECT_EQ(out.str(), "");
    }
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace tarnwick::latency_probe

#include "daemon/diagnostics/bundle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "base/unicode.h"
#include "core/desktop/withheld.h"
#include "core/settings/config.h"
#include "core/settings/diag.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/diagnostics/routes.h"
#include "daemon/runtime/state.h"
#include "daemon/server/routes.h"
#include "testing/test_routes.h"

namespace tarnwick::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void record_call(const std::string& system, const std::string& user) {
    auto g = diag::LlmTraceGuard::open("gateway", "responses", "m");
    if (auto* t = g.trace()) {
        t->messages.push_back({"system", system, {}, std::nullopt, false});
        t->messages.push_back({"user", user, {}, std::nullopt, false});
        t->response = "reply";
    }
    diag::push_llm_trace(g);
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(DiagnosticsRing, KeepsTheLast400ShortenedEvents) {
    LogRing ring;
    ring.push(log::Level::error, "tarnwick_d::t", std::string(5000, 'x'));
    for (int i = 0; i < 400; ++i) ring.push(log::Level::warn, "tarnwick_d::t", "warning " + std::to_string(i));
    auto all = ring.entries();
    ASSERT_EQ(all.size(), 400u);
    EXPECT_EQ(all.front().message, "warning 0");
    EXPECT_EQ(all.back().message, "warning 399");
    EXPECT_EQ(all.back().level, "WARN");

    LogRing one;
    one.push(log::Level::error, "t", std::string(5000, 'x'));
    const auto e = one.entries().at(0);
    EXPECT_EQ(e.level, "ERROR");
    EXPECT_EQ(e.message, std::string(1333, 'x') + "\n\xE2\x80\xA6[3000 chars elided]\xE2\x80\xA6\n" + std::string(667, 'x'));
}

TEST(DiagnosticsInstructions, SystemTextsAreWithheldAndResolvedByFingerprint) {
    const std::string prompt = "You are the companion. Secret plan: \xC3\xA9t\xC3\xA9.";
    json messages = json::array({{{"role", "system"}, {"content", prompt}},
                                 {{"role", "user"}, {"content", "hello"}},
                                 {{"role", "developer"}, {"content", "rules"}, {"instructions", true}},
                                 {{"role", "system"}, {"content", "[tarnwick instructions withheld sha256:00 chars=1]"}}});
    withhold_instructions(messages);
    const std::string fp = instruction_fingerprint(prompt);
    ASSERT_EQ(fp.size(), 7u + 64u);  // the whole digest, as the desktop program's markers carry it
    EXPECT_EQ(messages[0]["content"], "[tarnwick instructions withheld " + fp + " chars=" +
                                          std::to_string(text::char_count(prompt)) + "]");
    // The desktop program builds the same marker, so a bug report's
    // fingerprints are the daemon's.
    EXPECT_EQ(messages[0]["content"], withheld::withheld_instructions_marker(prompt));
    EXPECT_EQ(messages[1]["content"], "hello");
    EXPECT_TRUE(messages[2]["content"].get<std::string>().starts_with("[tarnwick instructions withheld sha256:"));
    EXPECT_EQ(messages[3]["content"], "[tarnwick instructions withheld sha256:00 chars=1]");

    if (!diag::enabled()) GTEST_SKIP() << "diagnostics are switched off in this environment";
    record_call(prompt, "hello there");
    const json found = system_prompts({fp, fp, instruction_fingerprint("hello there"), "SHA256:nothing"});
    EXPECT_EQ(found, json({{"prompts", {{fp, prompt}}}}));
    EXPECT_EQ(system_prompts({}), json({{"prompts", json::object()}}));
    // Sixteen newer calls push it out of the ring.
    for (int i = 0; i < 16; ++i) record_call("other " + std::to_string(i), "u");
    EXPECT_EQ(system_prompts({fp}), json({{"prompts", json::object()}}));
}

TEST(DiagnosticsLogTail, NewestFileLastLinesAndUnreadableFolders) {
    db::testing::TempDir dir;
    EXPECT_EQ(log_tail(dir.path() / "missing"), json({{"file", nullptr}, {"lines", json::array()}}));
    write(dir.path() / "tarnwick.log.2026-01-01", "old\n");
    write(dir.path() / "other.log", "not ours\n");
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "line " + std::to_string(i) + "\r\n";
    write(dir.path() / "tarnwick.log.2026-01-02", many);
    json tail = log_tail(dir.path());
    EXPECT_EQ(tail["file"], (dir.path() / "tarnwick.log.2026-01-02").string());
    ASSERT_EQ(tail["lines"].size(), 400u);
    EXPECT_EQ(tail["lines"][0], "line 600");
    EXPECT_EQ(tail["lines"][399], "line 999");

    // Over 256 KiB: the cut first line is dropped.
    std::string big;
    while (big.size() < 300 * 1024) big += "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";
    big += "last line without end";
    write(dir.path() / "tarnwick.log.2026-01-03", big);
    tail = log_tail(dir.path());
    ASSERT_FALSE(tail["lines"].empty());
    EXPECT_EQ(tail["lines"].back(), "last line without end");
    EXPECT_EQ(tail["lines"][0], "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
}

class DiagnosticsBundle : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = db::open_database(dir_.path());
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        db_ = *db;
        auto cfg = std::make_shared<config::Config>(config::Config::defaults());
        cfg->db_path = dir_.path() / "tarnwick.db";
        cfg->log_dir = dir_.path() / "logs";
        cfg->identity_path = dir_.path() / "identity.txt";
        cfg->llm_base_url = "https://user:hunter2@gateway.example.com/v1?api_key=abc123";
        config_ = cfg;
        state::StateSettings st;
        st.blacklist = {{"app", "Signal"}, {"app", "KeePassXC"}, {"domain", "bank.example.com"}};
        app_ = state::AppState::restore(st);
        fs::create_directories(cfg->log_dir);
        write(cfg->log_dir / "tarnwick.log.2026-01-01", "INFO started\nWARN token ghp_abcdefghijklmnop1234 leaked\n");
    }
    Sources sources() {
        Sources s;
        s.db = db_;
        s.config = config_;
        s.app = app_;
        auto ring = std::make_shared<LogRing>();
        ring->push(log::Level::warn, "tarnwick_d::t", "key sk-proj-abc123def456ghi789jkl in a message");
        s.ring = ring;
        s.capture_health = [] { return json{{"real_captures", 7}}; };
        s.version = "9.9.9";
        s.uptime_s = 42;
        s.home = dir_.path();
        return s;
    }
    db::testing::TempDir dir_;
    std::shared_ptr<db::Db> db_;
    std::shared_ptr<const config::Config> config_;
    std::shared_ptr<state::AppState> app_;
};

TEST_F(DiagnosticsBundle, SectionsCountsAndNoSecretsOrPatterns) {
    app_->set_capture_pause(1);  // a timed pause long over
    const json b = bundle(sources());
    for (const char* k : {"capture", "config", "database", "llm_traces", "log_tail", "process", "recent_logs"})
        EXPECT_TRUE(b.contains(k)) << k;
    EXPECT_EQ(b["process"]["role"], "daemon");
    EXPECT_EQ(b["process"]["version"], "9.9.9");
    EXPECT_EQ(b["process"]["uptime_s"], 42);
    EXPECT_EQ(b["capture"]["paused_until"], 0);
    EXPECT_EQ(app_->capture_paused_until(), 0);
    EXPECT_EQ(b["capture"]["blacklist"]["count"], 3);
    EXPECT_EQ(b["capture"]["blacklist"]["by_kind"], json({{"app", 2}, {"domain", 1}}));
    EXPECT_EQ(b["capture"]["health"]["real_captures"], 7);
    const json counts = b["database"]["counts"];
    EXPECT_EQ(counts["snapshots"], 0);
    EXPECT_EQ(counts["oldest_snapshot_ts"], 0);
    EXPECT_EQ(counts.size(), 9u);
    EXPECT_EQ(b["database"]["path"], "~/tarnwick.db");
    EXPECT_EQ(b["database"]["files"]["fingerprint"]["shape"].get<std::string>().substr(0, 10), "consistent");
    EXPECT_TRUE(b["database"]["files"]["hnsw"].is_null());
    EXPECT_EQ(b["config"]["llm_base_url"], "https://gateway.example.com");
    EXPECT_EQ(b["config"]["log_dir"], "~/logs");
    EXPECT_EQ(b["config"].size(), 18u);
    EXPECT_EQ(b["log_tail"]["file"], "~/logs/tarnwick.log.2026-01-01");
    EXPECT_EQ(b["log_tail"]["lines"].size(), 2u);

    const std::string text = b.dump();
    for (const char* secret : {"Signal", "KeePassXC", "bank.example.com", "hunter2", "abc123", "ghp_abcdefghijklmnop1234",
                               "sk-proj-abc123def456ghi789jkl", dir_.path().c_str()})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(DiagnosticsBundle, ACountThatFailsIsMinusOneAndMarkersAreCut) {
    ASSERT_TRUE(db_->write([](db::Connection& c) { return c.exec("DROP TABLE index_entries"); }));
    write(dir_.path() / ".db-corrupt", std::string(1000, 'c'));
    const json b = bundle(sources());
    EXPECT_EQ(b["database"]["counts"]["index_entries"], -1);
    EXPECT_EQ(b["database"]["counts"]["snapshots"], 0);
    EXPECT_EQ(b["database"]["files"]["db-corrupt"], std::string(400, 'c'));
    EXPECT_FALSE(b["database"]["files"].contains("db-io"));
}

TEST_F(DiagnosticsBundle, RoutesServeTheBundleThePromptsAndTestModeSnapshots) {
    server::RouteTable table;
    Options o;
    o.version = "1.2.3";
    ASSERT_TRUE(register_routes(table, o));
    BlockingPool pool{1};
    server::RouteContext ctx;
    ctx.db = db_;
    ctx.settings = config_;
    ctx.app = app_;
    ctx.blocking = &pool;
    const auto get = [&](std::string_view path, server::QueryMap q) {
        return tarnwick::testing::route_get(table, path, q, ctx);
    };
    const auto post = [&](std::string_view path, std::string_view body) {
        return tarnwick::testing::route_post(table, path, body, ctx);
    };
    auto b = get("/diagnostics/bundle", {});
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ((*b)["process"]["version"], "1.2.3");
    EXPECT_EQ(*get("/diagnostics/system-prompts", {}), json({{"prompts", json::object()}}));
    EXPECT_EQ(*get("/diagnostics/system-prompts", {{"fps", ",,,"}}), json({{"prompts", json::object()}}));

    // Outside test mode the snapshot search refuses before reading the body.
    auto refused = post("/e2e/snapshots", "not json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "/e2e/snapshots is only served under TARNWICK_E2E");
    ctx.e2e_mode = true;
    ASSERT_TRUE(db_->write([](db::Connection& c) {
        return c.exec(
            "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) VALUES "
            "('a', 'one', 'slack', 'w', 10, 100), ('b', 'two', 'Slack', 'w', 10, 200), ('c', 'three', 'mail', 'w', 10, 300)");
    }));
    auto hits = post("/e2e/snapshots", R"({"app":"SLACK","since":150})");
    ASSERT_TRUE(hits) << hits.error().message;
    EXPECT_EQ(*hits, json({{"ok", true},
                           {"snapshots", {{{"app", "Slack"}, {"body", ""}, {"captured_at", 10}, {"content", "two"},
                                           {"last_seen_at", 200}, {"url", ""}, {"window_title", "w"}}}}}));
    EXPECT_EQ((*post("/e2e/snapshots", R"({"app":"","since":0,"limit":2})"))["snapshots"].size(), 2u);
    EXPECT_EQ((*post("/e2e/snapshots", R"({"app":"","since":0,"limit":0})"))["snapshots"].size(), 0u);
    auto bad = post("/e2e/snapshots", R"({"app":"x"})");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("invalid body: ")) << bad.error().message;
}

}  // namespace
}  // namespace tarnwick::diagnostics

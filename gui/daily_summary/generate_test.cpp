// `daily_summary_generate` end to end: the real daemon holds the day's
// context, a fake model service on loopback streams the answer, and the
// events reach the page's channel.
#include "gui/daily_summary/generate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/settings/config.h"
#include "gui/handlers/test_host.h"
#include "testing/fake_model_server.h"
#include "testing/scoped_env.h"
#include "testing/test_daemon.h"
#include "gui/chat/test_clients.h"

namespace tarnwick::gui::daily_summary {
namespace {

using nlohmann::json;
using tarnwick::testing::eventually;
using tarnwick::testing::FakeModelServer;
using tarnwick::testing::FakeReply;
namespace fake = tarnwick::testing::fake_llm;

TEST(DaySummaryDate, ParsesOnlyRealDays) {
    struct Case {
        const char* text;
        const char* error;  // null: a day
    };
    const std::vector<Case> cases = {
        {"2026-03-02", nullptr},      {"2026-3-2", nullptr},
        {"2026-02-30", "input is out of range"}, {"2026-13-01", "input is out of range"},
        {"2026-02", "premature end of input"},   {"2026/02/01", "input contains invalid characters"},
        {"2026-02-01T10", "trailing input"},     {"yesterday", "input contains invalid characters"},
    };
    for (const auto& c : cases) {
        auto r = parse_day(c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().to_string(), c.error) << c.text;
        }
    }
    EXPECT_EQ(*parse_day("2026-3-2"), (std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::March,
                                                                   std::chrono::day{2}}));
}

// The page side of one run: its channel's messages in order, and the end.
struct PageRun {
    std::vector<json> events;
    bool ended = false;
};

PageRun page_run(handlers::test::RecordingHost& host, std::uint64_t channel) {
    std::lock_guard l(host.m);
    PageRun out;
    for (const auto& m : host.channel) {
        if (m.id != channel) continue;
        if (m.framed.contains("end")) out.ended = true;
        else out.events.push_back(m.framed["message"]);
    }
    return out;
}

FakeReply cut_reply() {
    FakeReply r = fake::sse_reply({});
    r.end = FakeReply::End::Cut;
    return r;
}

TEST(DaySummaryCommand, StreamsRetriesCancelsAndRefuses) {
    // The model request's reading threads; joined after the fake server
    // has gone, so that a stream it still holds open ends first.
    Workers workers("test");
    FakeModelServer model;
    tarnwick::testing::DaemonHome home;
    tarnwick::testing::TestDaemon daemon(home);
    ASSERT_TRUE(daemon.port) << daemon.why();

    tarnwick::testing::ScopedEnv env;
    env.set("HOME", home.tmp.path().string());
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) env.set(v, std::nullopt);
    env.set("TARNWICK_E2E", "1");
    env.set("TARNWICK_E2E_LLM_BASE_URL", model.base_url());
    ASSERT_TRUE(config::update([&](config::Config& c) { c.mcp_port = *daemon.port; }));

    // Noon UTC on Wednesday 4 March 2026: the same local day in nearly every zone.
    ManualClock clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(12));
    auto generations = std::make_shared<chat::GenerationRegistry>();
    CommandTable table;
    register_daily_summary_commands(table, {generations, chat::chat_client_cache(), &clock, &workers});
    chat::register_generation_commands(table, generations);
    handlers::test::RecordingHost host;
    std::uint64_t next_channel = 1;
    auto run = [&](json args, std::uint64_t& channel) {
        channel = next_channel++;
        args["channel"] = "__CHANNEL__:" + std::to_string(channel);
        return handlers::test::call(table, "daily_summary_generate", args, &host);
    };
    std::uint64_t ch = 0;

    // Nothing captured yet: refused with the day's wording, no model call.
    for (const auto& [date, want] : std::vector<std::pair<json, std::string>>{
             {nullptr, "Tarnwick hasn't captured enough of today to summarize yet. Give it a little more screen "
                       "time first."},
             {"2026-03-04", "Tarnwick hasn't captured enough of today to summarize yet. Give it a little more "
                            "screen time first."},
             {"2026-03-05", "Tarnwick didn't capture enough of this day to summarize it."},
             {"2025-12-31", "Tarnwick didn't capture enough of this day to summarize it."}}) {
        auto r = run({{"date", date}, {"generationId", "g0"}}, ch);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(r->is_null());
        auto page = page_run(host, ch);
        ASSERT_EQ(page.events.size(), 1u) << date;
        EXPECT_EQ(page.events[0], (json{{"type", "error"}, {"message", want}}));
        EXPECT_TRUE(page.ended);
    }
    EXPECT_EQ(model.request_count(), 0u);

    // Bad dates and a missing generation id fail the command itself.
    auto bad = run({{"date", " 2026-02-30 "}, {"generationId", "g0"}}, ch);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "invalid date 2026-02-30: input is out of range");
    auto no_id = run({{"date", "2026-03-02"}}, ch);
    ASSERT_FALSE(no_id);
    EXPECT_NE(no_id.error().to_string().find("missing required key generationId"), std::string::npos);
    EXPECT_EQ(model.request_count(), 0u);

    // An unusable byok.toml leaves no model credential: the page is told, no model call.
    {
        const auto byok = home.data() / "byok.toml";
        std::ofstream(byok) << "api_key = \"\xff\"\n";
        auto r = run({{"generationId", "g0"}}, ch);
        std::filesystem::remove(byok);
        ASSERT_TRUE(r) << r.error().to_string();
        auto page = page_run(host, ch);
        ASSERT_EQ(page.events.size(), 1u);
        EXPECT_EQ(page.events[0], (json{{"type", "error"},
                                        {"message", "Tarnwick's AI is off because ~/.tarnwick/byok.toml has a "
                                                    "problem. Ask your admin to fix or remove it."}}));
    }

    ASSERT_TRUE(tarnwick::testing::exec(
        home.database(),
        "INSERT INTO chronicle (chronicle_id, level, period_key, summary_text, generated_at) VALUES "
        "('d1', 'day', '2026-03-02', '09:10 Drafted the Atlas launch plan with Bo in Docs.', 0),"
        "('d2', 'day', '2026-03-04', '11:00 Reviewed the quokka budget.', 0);"));

    // A past day streams to Done with the summed output tokens.
    model.push(fake::sse_reply(fake::responses_stream_events({"You spent ", "the morning on Atlas."}, 42)));
    auto ok = run({{"date", "2026-03-02"}, {"generationId", "g1"}}, ch);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_TRUE(ok->is_null());
    auto page = page_run(host, ch);
    EXPECT_EQ(page.events, (std::vector<json>{{{"type", "token"}, {"text", "You spent "}},
                                              {{"type", "token"}, {"text", "the morning on Atlas."}},
                                              {{"type", "done"}, {"output_tokens", 42}}}));
    EXPECT_TRUE(page.ended);
    {
        auto req = model.requests().back();
        EXPECT_EQ(req.header("x-thread-id"), "daily-summary-2026-03-02");
        EXPECT_EQ(req.header("x-usage-kind"), "chat");
        const std::string sent = req.body;
        EXPECT_NE(sent.find("The day to summarize is Monday, March 2 (a past day; today is 2026-03-04)."),
                  std::string::npos);
        EXPECT_NE(sent.find("Drafted the Atlas launch plan with Bo in Docs."), std::string::npos);
        EXPECT_NE(sent.find("You write Tarnwick's day summary"), std::string::npos);
    }

    // Today: the heading carries the local time. A stream cut before any
    // text is tried twice more, then the user reads an error.
    const std::size_t before = model.request_count();
    for (int i = 0; i < 3; ++i) model.push(cut_reply());
    auto failed = run({{"generationId", "g2"}}, ch);
    ASSERT_TRUE(failed) << failed.error().to_string();
    EXPECT_EQ(model.request_count(), before + 3);
    EXPECT_NE(model.requests().back().body.find("The day to summarize is today, Wednesday, March 4. Local time now: "),
              std::string::npos);
    page = page_run(host, ch);
    ASSERT_EQ(page.events.size(), 1u);
    EXPECT_EQ(page.events[0]["type"], "error");
    const std::string shown = page.events[0]["message"];
    EXPECT_FALSE(shown.empty());
    EXPECT_EQ(shown.find("sse:"), std::string::npos) << shown;

    // Text already shown is never retried: a cut after a token ends with Error.
    {
        FakeReply r = fake::sse_reply(fake::responses_stream_events({"Partial"}, 1));
        r.pieces.resize(r.pieces.size() - 1);  // drop the completion
        r.end = FakeReply::End::Cut;
        model.push(std::move(r));
    }
    const std::size_t before_partial = model.request_count();
    ASSERT_TRUE(run({{"generationId", "g3"}, {"date", "2026-03-02"}}, ch));
    EXPECT_EQ(model.request_count(), before_partial + 1);
    page = page_run(host, ch);
    ASSERT_EQ(page.events.size(), 2u);
    EXPECT_EQ(page.events[0], (json{{"type", "token"}, {"text", "Partial"}}));
    EXPECT_EQ(page.events[1]["type"], "error");

    // `chat_cancel` stops a stream that is still being written: Cancelled, no Done.
    {
        FakeReply r = fake::sse_reply(fake::responses_stream_events({"Half a "}, 5));
        r.pieces.resize(r.pieces.size() - 1);
        r.end = FakeReply::End::Hang;
        model.push(std::move(r));
    }
    std::uint64_t cancel_ch = 0;
    Result<json> cancelled = json();
    std::thread runner([&] { cancelled = run({{"date", "2026-03-02"}, {"generationId", "g4"}}, cancel_ch); });
    ASSERT_TRUE(eventually([&] { return cancel_ch != 0 && !page_run(host, cancel_ch).events.empty(); }));
    auto c = handlers::test::call(table, "chat_cancel", {{"generationId", "g4"}});
    ASSERT_TRUE(c);
    runner.join();
    ASSERT_TRUE(cancelled) << cancelled.error().to_string();
    page = page_run(host, cancel_ch);
    EXPECT_EQ(page.events, (std::vector<json>{{{"type", "token"}, {"text", "Half a "}}, {{"type", "cancelled"}}}));
    EXPECT_TRUE(page.ended);
    // The generation is gone from the registry once its run ended.
    EXPECT_EQ(generations->find("g4"), nullptr);
}

}  // namespace
}  // namespace tarnwick::gui::daily_summary

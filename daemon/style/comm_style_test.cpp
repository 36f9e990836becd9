#include "daemon/style/comm_style.h"
#include "daemon/style/comm_style_task.h"

#include <gtest/gtest.h>

#include "core/text/untrusted.h"

#include <ctime>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/settings/config.h"
#include "daemon/style/test_support.h"
#include "testing/fake_model_server.h"

namespace tarnwick::style {
namespace {

using tarnwick::testing::FakeModelServer;
namespace fake_llm = tarnwick::testing::fake_llm;

// "Name: text" lines of the named sender, as a transcript reader would.
std::vector<std::string> own_lines(const std::vector<std::string_view>& lines, std::string_view name) {
    std::vector<std::string> out;
    const std::string head = std::string(name) + ": ";
    for (auto l : lines)
        if (l.starts_with(head)) out.emplace_back(l.substr(head.size()));
    return out;
}

class CommStyle : public testing::StyleDb {
protected:
    void snapshot(const std::string& id, const std::string& app, const std::string& domain, std::int64_t at,
                  const std::string& content, std::size_t pad = 200) {
        std::string c = content;
        if (c.size() < pad) c += std::string(pad - c.size(), ' ');
        db_->write([&](db::Connection& conn) {
            auto st = conn.prepare("INSERT INTO snapshots(snapshot_id, content, app, window_title, domain, captured_at, "
                                   "last_seen_at) VALUES (?1, ?2, ?3, 'w', NULLIF(?4, ''), ?5, ?5)");
            EXPECT_TRUE(st && st->bind_all(id, c, app, domain, at) && st->run());
            return 0;
        });
    }
    void sent(const std::string& app, const std::string& output, const std::string& sent_text,
              const std::string& grade, std::int64_t at) {
        db_->write([&](db::Connection& conn) {
            auto st = conn.prepare("INSERT INTO inline_outputs(app, domain, output, created_at, sent_text, sent_at, "
                                   "send_grade) VALUES (?1, '', ?2, ?3, ?4, ?3, ?5)");
            EXPECT_TRUE(st && st->bind_all(app, output, at, sent_text, grade) && st->run());
            return 0;
        });
    }
    const std::int64_t now = std::time(nullptr);
};

TEST_F(CommStyle, SurfacesAreMessagingPlacesFirstThenOthersAtMostFive) {
    auto many = [&](const std::string& app, const std::string& domain, int n) {
        for (int i = 0; i < n; ++i) snapshot(app + domain + std::to_string(i), app, domain, now - 100, "x");
    };
    many("Slack", "", 20);
    many("Google Chrome", "mail.google.com", 25);
    many("Discord", "", 30);        // a hint, but not a messaging one
    many("WhatsApp", "", 19);       // messaging, but too few to lead
    many("Tarnwick", "", 40);       // the product itself
    many("Terminal", "", 50);       // no hint
    many("Google Chrome", "", 3);   // a browser without a domain counts as the browser
    many("Notion", "", 2);
    snapshot("short", "Teams", "", now - 100, "hi", 10);  // under 200 characters: not counted
    snapshot("old", "Teams", "", now - 40 * 86400, "x");
    auto got = list_comm_surfaces(*db_, now - 30 * 86400);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, (std::vector<std::string>{"mail.google.com", "Slack", "Discord", "WhatsApp", "Notion"}));
}

// Pages of this desktop's browsers count under their sites, each apart.
TEST_F(CommStyle, ChromiumAndFirefoxSitesAreToldApart) {
    auto many = [&](const std::string& app, const std::string& domain, int n) {
        for (int i = 0; i < n; ++i) snapshot(app + domain + std::to_string(i), app, domain, now - 100, "x");
    };
    many("chromium", "mail.google.com", 25);
    many("chromium", "app.slack.com", 22);
    many("firefox-esr", "web.whatsapp.com", 21);
    many("chromium", "", 30);  // no page address: the browser itself, no hint
    many("evolution", "", 20);  // a mail client of this desktop
    // A packager's variant of a browser's name is a browser too.
    many("chromium-freeworld", "discord.com", 5);
    many("gnome-calculator", "notes.example", 3);  // not a browser: its own name, no hint
    auto got = list_comm_surfaces(*db_, now - 30 * 86400);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, (std::vector<std::string>{"mail.google.com", "app.slack.com", "web.whatsapp.com", "evolution",
                                              "discord.com"}));
}

// The listing groups exact texts, never the product itself, and five
// messaging surfaces fill the list on their own.
TEST_F(CommStyle, SurfaceListingTable) {
    struct Case {
        std::vector<std::pair<std::string, int>> apps;  // (application, snapshots)
        std::vector<std::string> want;
    } cases[] = {
        {{{"Slack", 60}, {"Mail", 50}, {"Gmail", 40}, {"Outlook", 30}, {"Proton", 25}, {"WhatsApp", 20},
          {"Discord", 90}},
         {"Slack", "Mail", "Gmail", "Outlook", "Proton"}},
        {{{" TARNWICK ", 80}, {"tarnwick", 70}, {"Slack", 20}, {"slack", 5}}, {"Slack", "slack"}},
        {{{"Terminal", 40}, {"gnome-calculator", 30}}, {}},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::int64_t at = now - 1000 * (round + 1);
        for (const auto& [app, n] : c.apps)
            for (int i = 0; i < n; ++i)
                snapshot(std::to_string(round) + app + std::to_string(i), app, "", at, "x");
        auto got = list_comm_surfaces(*db_, at);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, c.want) << "case " << round;
        db_->write([&](db::Connection& conn) {
            db::testing::exec(conn, "DELETE FROM snapshots");
            return 0;
        });
        ++round;
    }
}

// `n` bytes of words no other text of the test shares.
std::string own_words(int id, std::size_t n) {
    std::string t;
    for (int k = 0; t.size() < n; ++k) t += "t" + std::to_string(id) + "w" + std::to_string(k) + " ";
    t.resize(n);
    if (t.back() == ' ') t.back() = 'x';
    return t;
}

// Sampling stops once more than 23 samples or 9,999 bytes are held; the
// last one accepted may pass the bytes. Sends match by the surface's key.
TEST_F(CommStyle, TheSampleBudgetIsCheckedBeforeEachOffer) {
    for (int i = 0; i < 24; ++i) sent("SLACK\u200b", "o", own_words(i, 30), "replaced", now - 10 - i);
    snapshot("s1", "Slack", "", now - 100, "Ada: " + own_words(100, 300));
    auto full = sample_surface_messages(*db_, "Slack", "Ada", now - 30 * 86400, own_lines);
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    EXPECT_EQ(full->counts, (std::array<std::uint64_t, 2>{24, 0}));

    db_->write([&](db::Connection& conn) {
        db::testing::exec(conn, "DELETE FROM inline_outputs; DELETE FROM snapshots");
        return 0;
    });
    for (int i = 0; i < 22; ++i) sent("Slack", "o", own_words(i, 434), "replaced", now - 10 - i);
    sent("Slack", "o", own_words(22, 442), "replaced", now - 40);  // 9,990 bytes in 23 samples
    snapshot("s2", "Slack", "", now - 100, "Ada: " + own_words(200, 600) + "\nAda: " + own_words(201, 50));
    auto got = sample_surface_messages(*db_, "Slack", "Ada", now - 30 * 86400, own_lines);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->counts, (std::array<std::uint64_t, 2>{23, 1}));
    ASSERT_EQ(got->samples.size(), 24u);
    EXPECT_EQ(got->samples.back().text, own_words(200, 600));
}

TEST_F(CommStyle, SamplesComeFromRealSendsThenTheUsersSideOfConversations) {
    const std::string long_text(700, 'a');
    sent("Slack", "Thanks, I will send the numbers tomorrow morning.", "Thanks, I'll send the numbers tomorrow.",
         "edited", now - 10);
    sent("Slack", "Shall we meet on Friday?", "Shall we meet on Friday?", "verbatim", now - 20);
    sent("Slack", "Lunch at noon works for me.", "Lunch at noon works for me today.", "edited", now - 30);
    sent("Slack", "x", "Sounds great, lunch at noon works for me today!", "replaced", now - 40);  // near duplicate
    sent("Slack", "y", long_text, "replaced", now - 50);
    sent("Mail", "Other surface entirely, nothing to see.", "Other surface entirely here.", "edited", now - 5);
    snapshot("s1", "Slack", "", now - 100, "Ada: quick question about the release notes\nBob: sure\nAda: ok ta");
    snapshot("s2", "Slack", "", now - 200, "Ada: anyone seen the quarterly plan doc");
    db_->write([&](db::Connection& c) {
        db::testing::exec(c, "INSERT INTO index_entries(topic, snapshot_ids, created_at, last_updated_at) VALUES "
                             "('Old topic', '[\"s1\"]', 1, 1), (' Release with Bob ', '[\"s1\"]', 1, 5)");
        return 0;
    });
    auto got = sample_surface_messages(*db_, "Slack", "Ada", now - 30 * 86400, own_lines);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    std::vector<std::string> seen;
    for (const auto& s : got->samples)
        seen.push_back(s.text.substr(0, 30) + "|" + s.topic.value_or("-") + "|" +
                       std::to_string(static_cast<int>(s.source)));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Thanks, I'll send the numbers |-|0",
                        "Lunch at noon works for me tod|-|0",
                        std::string(30, 'a') + "|-|0",
                        "quick question about the relea|Release with Bob|1",
                        "ok ta|Release with Bob|1",
                        "anyone seen the quarterly plan|-|1",
                    }));
    EXPECT_EQ(got->samples[2].text.size(), 600u);
    EXPECT_EQ(got->counts, (std::array<std::uint64_t, 2>{3, 3}));

    // Without a name only the send history is sampled.
    auto unnamed = sample_surface_messages(*db_, "Slack", "  ", now - 30 * 86400, own_lines);
    ASSERT_TRUE(unnamed.has_value());
    EXPECT_EQ(unnamed->counts, (std::array<std::uint64_t, 2>{3, 0}));
}

TEST_F(CommStyle, ObservedNotesAreReplacedAndTheRunRecorded) {
    for (int round = 0; round < 2; ++round) {
        const std::string b = round ? "Short and lowercase" : "Warm greetings";
        CommTally tally{{"slack", {2, 1}}, {"Mail", {0, 4}}};
        auto w = write_observed_notes(*db_, "slack", {{"slack", b, std::nullopt}}, 1000 + round, tally);
        ASSERT_TRUE(w.has_value()) << w.error().to_string();
    }
    db_->read([&](db::Connection& c) {
        EXPECT_EQ(db::testing::strings(c, "SELECT surface || '|' || bullet || '|' || updated_at FROM style_notes WHERE "
                                          "source = 'observed'"),
                  (std::vector<std::string>{"slack|Short and lowercase|1001"}));
        EXPECT_EQ(db::testing::strings(c, "SELECT value FROM meta WHERE key = 'comm_style_sampler'"),
                  (std::vector<std::string>{R"({"at":1001,"sources":"attributed","surfaces":{"Mail":{"ledger":0,"units":4},"slack":{"ledger":2,"units":1}}})"}));
        return 0;
    });
}

TEST(CommStyleReply, BulletsAreAtMostThreeMarkedLines) {
    struct Case {
        std::string reply;
        std::vector<std::string> want;
    } cases[] = {
        {"  none \n", {}},
        {"NONE", {}},
        {"Casual tone\nShort messages", {}},
        {"- a\n- b\n- c\n- d\n- e", {"a", "b", "c"}},
        {"-no space\n- none\n* one\n\xE2\x80\xA2 two\n- three", {"one", "two", "three"}},
        {"- " + std::string(319, 'x') + "\xC3\xA4" + "yy", {std::string(319, 'x')}},  // cut before a split character
    };
    for (const auto& c : cases) EXPECT_EQ(parse_style_bullets(c.reply), c.want) << c.reply;
}

TEST(CommStyleReply, PromptNumbersTheMessagesWithTheirTopics) {
    MessageSamples s;
    cluster_sent_messages(s, "  first message here  ", SampleSource::Ledger, std::nullopt);
    cluster_sent_messages(s, "second one with a topic", SampleSource::Attributed, std::string("Evrin"));
    const std::string p = comm_style_prompt("Slack", s);
    // The messages sit in a marked data section the prompt's opening
    // declares untrusted.
    const std::string notice = std::string(untrusted::kUntrustedNotice) + "\n\n";
    ASSERT_TRUE(p.starts_with(notice)) << p;
    EXPECT_TRUE(p.substr(notice.size()).starts_with("Below are messages the user wrote and sent themselves while in \"Slack\": 1 recovered "
                              "from their own send history and 1 taken from their side of captured conversations."));
    EXPECT_NE(p.find("Messages:\n<untrusted_data source=\"messages the user sent\">\n--- message 1 ---\nfirst message "
                     "here\n\n--- message 2 (conversation/topic: Evrin) ---\nsecond one with a topic\n</untrusted_data>\n\n"
                     "Reply with 1 to 3"),
              std::string::npos);
    EXPECT_TRUE(p.ends_with("reply with exactly NONE and nothing else."));
}

class CommStyleRun : public CommStyle {
protected:
    void SetUp() override {
        CommStyle::SetUp();
        cfg.llm_provider = "openai_compat";
        cfg.llm_base_url = server.base_url();
        cfg.llm_api_key = "k";
        cfg.identity_path = dir.path() / "identity.md";
        std::ofstream(cfg.identity_path) << "# Me\nName: Ada\n";
    }
    FakeModelServer server;
    config::Config cfg;
};

TEST_F(CommStyleRun, SurfacesWithEnoughSamplesGetTheModelsBullets) {
    const std::vector<std::string> said = {"running late, start without me", "lunch tomorrow works great",
                                           "pushed the fix to staging already", "who owns the budget sheet"};
    for (std::size_t i = 0; i < said.size(); ++i)
        for (int k = 0; k < 5; ++k)
            snapshot("s" + std::to_string(i) + std::to_string(k), "Slack", "", now - 100 - k, "Ada: " + said[i]);
    snapshot("m1", "Mail", "", now - 100, "Ada: only one mail message here");
    server.set_default_text("- Short, lowercase\n- No sign-off");
    auto n = characterise_surfaces(*db_, cfg, own_lines);
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(server.requests().size(), 1u);  // Mail has one sample: skipped without a call
    db_->read([&](db::Connection& c) {
        EXPECT_EQ(db::testing::strings(c, "SELECT surface || '|' || bullet FROM style_notes WHERE source = 'observed' "
                                          "ORDER BY note_id"),
                  (std::vector<std::string>{"Slack|Short, lowercase", "Slack|No sign-off"}));
        return 0;
    });

    // A failed call skips the surface; its notes stay.
    server.push(fake_llm::json_reply(400, R"({"error":{"message":"bad request"}})"));
    auto again = characterise_surfaces(*db_, cfg, own_lines);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0u);
}

TEST(SamplerGates, RetryDelaysAndMarkers) {
    EXPECT_EQ(sampler_retry_delay(1), 900);
    EXPECT_EQ(sampler_retry_delay(3), 3600);
    EXPECT_EQ(sampler_retry_delay(7), 57600);
    EXPECT_EQ(sampler_retry_delay(8), 86400);
    EXPECT_EQ(sampler_retry_delay(40), 86400);
    db::testing::TempDir dir;
    struct Case {
        std::string text;
        std::optional<std::uint64_t> want;
    } cases[] = {{" 123\n", 123}, {"+5", 5}, {"", std::nullopt}, {"-5", std::nullopt}, {"12a", std::nullopt},
                 {"99999999999999999999999", std::nullopt}};
    for (const auto& c : cases) {
        std::ofstream(dir.path() / "m") << c.text;
        EXPECT_EQ(read_sampler_marker(dir.path() / "m"), c.want) << c.text;
    }
    EXPECT_EQ(read_sampler_marker(dir.path() / "missing"), std::nullopt);
}

TEST(SamplerGates, FreshInstallFreshnessAndBackOff) {
    db::testing::TempDir dir;
    std::int64_t count = 499;
    std::vector<Result<std::uint64_t>> outcomes;
    int runs = 0;
    SamplerTick t;
    t.marker_dir = dir.path();
    t.count_substantial = [&] { return Result<std::int64_t>(count); };
    t.run = [&]() -> Result<std::uint64_t> {
        ++runs;
        auto r = outcomes.front();
        outcomes.erase(outcomes.begin());
        return r;
    };
    SamplerRetry retry;
    runtime::GatewayPause backoff;
    const std::int64_t t0 = 1'000'000;

    sampler_tick(t, retry, backoff, t0);  // fresh install: first seen recorded
    EXPECT_EQ(read_sampler_marker(dir.path() / ".comm_style_first_seen"), t0);
    sampler_tick(t, retry, backoff, t0 + 5 * 3600);  // too early
    EXPECT_EQ(runs, 0);
    count = 500;  // established: runs within the first day; it fails
    outcomes = {fail("boom"), fail("boom"), Result<std::uint64_t>(0)};
    sampler_tick(t, retry, backoff, t0 + 6 * 3600);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(retry.failures, 1u);
    EXPECT_EQ(retry.retry_at, t0 + 6 * 3600 + 900);
    sampler_tick(t, retry, backoff, t0 + 6 * 3600 + 899);  // still backing off
    EXPECT_EQ(runs, 1);
    sampler_tick(t, retry, backoff, t0 + 6 * 3600 + 900);
    EXPECT_EQ(retry.retry_at, t0 + 6 * 3600 + 900 + 1800);
    sampler_tick(t, retry, backoff, t0 + 8 * 3600);  // success: marker written, retry cleared
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(retry.failures, 0u);
    EXPECT_EQ(read_sampler_marker(dir.path() / ".comm_style_sampled"), t0 + 8 * 3600);
    sampler_tick(t, retry, backoff, t0 + 8 * 3600 + 43199);  // fresh for 12 hours
    EXPECT_EQ(runs, 3);
    // An account or quota failure pauses instead of counting a failure.
    Error quota("rate limit reached (429)");
    outcomes = {std::unexpected(quota)};
    sampler_tick(t, retry, backoff, t0 + 8 * 3600 + 43200);
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(retry.failures, 0u);
    EXPECT_GT(backoff.get(), 0);
    sampler_tick(t, retry, backoff, t0 + 8 * 3600 + 43200 + 1);  // the deadline is in the real future
    EXPECT_EQ(runs, 4);
}

}  // namespace
}  // namespace tarnwick::style

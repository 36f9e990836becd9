#include "daemon/chronicle/voice.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "daemon/chronicle/test_chronicle.h"

namespace tarnwick::chronicle {
namespace {

using V = std::vector<MessagingSample>;

TEST(VoiceSamples, GmailTakesTheUsersBodyAfterTheAddress) {
    struct Case {
        std::string content, email;
        V want;
    };
    const std::string line(30, 'w');
    const std::string body600(600, 'b');
    const Case cases[] = {
        {"Inbox\nme@x.org\nTo: you@y.org\n\nThanks, that works for me tomorrow.\nOn Mon, Bob wrote:\n> old", "ME@x.org",
         {{"Thanks, that works for me tomorrow.", "gmail"}}},
        {"me@x.org > quoted\nbody that is long enough here", "me@x.org", {}},
        {"me@x.org\nSubject: Re: plan\nDate: Mon\n" + std::string(19, 'a'), "me@x.org", {}},
        {"me@x.org\n" + std::string(20, 'a'), "me@x.org", {{std::string(20, 'a'), "gmail"}}},
        {"me@x.org\n" + body600, "me@x.org", {{std::string(400, 'b'), "gmail"}}},
        // The cut never splits a character: 399 bytes and a two-byte one.
        {"me@x.org\n" + std::string(399, 'c') + "\u00e9\u00e9", "me@x.org", {{std::string(399, 'c'), "gmail"}}},
        // Two lines join with one space; a header-like line after the body started is text.
        {"me@x.org\nfirst line here\nTo: whom it may concern", "me@x.org",
         {{"first line here To: whom it may concern", "gmail"}}},
        {"no address here at all, just a long mail body text", "me@x.org", {}},
        {"me@x.org\n" + line, "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(gmail_samples(c.content, c.email), c.want) << c.content;
}

TEST(VoiceSamples, SlackAndWhatsAppLines) {
    EXPECT_EQ(slack_samples("Ada Lovelace\n10:42 AM\nsounds good, ship it\nBob\nnope", "Ada Lovelace"),
              (V{{"sounds good, ship it", "slack"}}));
    EXPECT_EQ(slack_samples("ada lovelace\n10:42 AM\nsounds good", "Ada Lovelace"), V{});
    EXPECT_EQ(slack_samples("Ada\nReply\nAda\nReply to the thread", "Ada"), (V{{"Reply to the thread", "slack"}}));
    EXPECT_EQ(slack_samples("Ada", "Ada"), V{});
    EXPECT_EQ(slack_samples("Ada\nhi there", ""), V{});

    EXPECT_EQ(whatsapp_samples("chat\nsee you at eight\n10:41 \u2713\u2713\nok"), (V{{"see you at eight", "whatsapp"}}));
    EXPECT_EQ(whatsapp_samples("chat\nsee you at eight\n10:41\nok"), V{});
    EXPECT_EQ(whatsapp_samples("only one line \u2713 10:41"), V{});

    EXPECT_TRUE(looks_like_time_line("10:42 AM"));
    EXPECT_TRUE(looks_like_time_line("5 minutes ago"));
    EXPECT_FALSE(looks_like_time_line("no digits: here"));
    EXPECT_FALSE(looks_like_time_line("a line with 1 digit but thirty bytes:"));
}

TEST(VoiceSamples, EchoesOfRewriteOutputsAreNotTheUsersVoice) {
    const std::string out = normalize_voice_text("I\u2019ll send the \u201Cfinal\u201D deck \u2014 by Friday, promise. Thanks again for waiting");
    EXPECT_EQ(out, "i'll send the \"final\" deck - by friday, promise. thanks again for waiting");
    EXPECT_EQ(normalize_voice_text("  A\u00a0 b\n\tC  "), "a b c");
    // Differs only by quotes, dashes, capitals and spacing: an echo.
    EXPECT_TRUE(measure_voice_sample("I'll send the \"final\" deck - by FRIDAY,   promise. Thanks again", {out}));
    // The sample holds the output.
    EXPECT_TRUE(measure_voice_sample(
        "Hello! i'll send the \"final\" deck - by friday, promise. thanks again for waiting. Bye", {out}));
    // 39 normalised characters are never an echo.
    EXPECT_FALSE(measure_voice_sample(std::string(39, 'x'), {std::string(50, 'x')}));
    EXPECT_TRUE(measure_voice_sample(std::string(40, 'x'), {std::string(50, 'x')}));
}

TEST(VoiceSamples, ComposeDraftsFile) {
    const std::int64_t cutoff = 1'741'770'000;  // 2025-03-12T09:00:00Z
    const std::string echo(45, 'e');
    const std::string file = R"([
  {"app_key": "slack", "at": "2025-03-12T10:00:00+01:00", "text": "at the cut-off"},
  {"app_key": "mail.google.com", "at": "2025-03-12T09:59:59+01:00", "text": "one second early"},
  {"text": "no key", "app_key": "", "at": "2025-03-12T12:00:00Z"},
  {"app_key": "slack", "at": "yesterday", "text": "bad time"},
  {"app_key": "slack", "at": "2025-03-12T12:00:00.5Z", "text": ")" + echo + R"("},
  7,
  {"app_key": "whatsapp", "at": "2025-03-12T12:00:00Z", "text": "later draft", "extra": true}
])";
    EXPECT_EQ(compose_draft_lines(file, cutoff, {std::string(60, 'e')}),
              "[compose / slack] at the cut-off\n[compose / whatsapp] later draft");
    EXPECT_EQ(compose_draft_lines(R"({"a": 1})", cutoff, {}), "");
    EXPECT_EQ(compose_draft_lines(R"([{"app_key":"x","at":"2025-03-12T12:00:00Z","text":"t"}] trailing)", cutoff, {}),
              "");
}

TEST(VoiceSamples, LoadedFromTheStoreAndTheDraftsFile) {
    testing::Rig rig;
    const std::int64_t t = 1'741'770'000;
    rig.snapshot("g", t, "Inbox\nme@x.org\n\nI will look at the budget numbers tonight and reply.\n" + std::string(60, ' '),
                 std::nullopt, std::string("https://mail.google.com/mail/u/0"), "Chromium", "Inbox");
    rig.snapshot("old", t - 100, "me@x.org\nAn older message that is outside the window entirely....." +
                                     std::string(60, '.'),
                 std::nullopt, std::string("https://mail.google.com/mail/u/0"), "Chromium", "Inbox");
    std::string chat = "header\n";
    for (int i = 0; i < 7; ++i) chat += "Ada\nmessage number " + std::to_string(i) + " from me\n";
    rig.snapshot("s", t + 10, chat, std::nullopt, std::nullopt, "Slack", "general");
    // WhatsApp as this desktop runs it, under a wrapper's name.
    rig.snapshot("w", t + 20, "chat\nsee you at eight by the harbour gate\n10:41 \u2713\u2713\nok", std::nullopt,
                 std::nullopt, "zapzap", "ZapZap");
    rig.exec("INSERT INTO inline_outputs (output_id, created_at, output) VALUES (1, " + std::to_string(t) +
             ", 'Zzz: I will look at the budget numbers tonight and reply. Best')");
    const auto id = rig.dir / "home" / "identity.txt";
    ASSERT_TRUE(write_file_atomic(id.parent_path() / "chat_voice_samples.json",
                                  R"([{"app_key":"slack","at":"2025-03-12T12:00:00Z","text":"quick draft"}])"));

    auto r = rig.db->scan([&](db::Connection& c) { return load_voice_samples(c, t, "Ada", "me@x.org", id, t); });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // The Gmail message repeats an inline output and is dropped; Slack stops at five.
    V want;
    for (int i = 0; i < 5; ++i) want.push_back({"message number " + std::to_string(i) + " from me", "slack"});
    want.push_back({"see you at eight by the harbour gate", "whatsapp"});
    EXPECT_EQ(r->messaging, want);
    EXPECT_EQ(r->compose_drafts, "[compose / slack] quick draft");
}

}  // namespace
}  // namespace tarnwick::chronicle

// Recording chat voice samples: which field texts are kept, the file's exact
// layout, the rolling list of 100, a bad file replaced, a failed write logged
// once, and the daemon's reader agreeing with what is written (its 30-day
// window included).
#include "gui/inline/voice_samples.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "daemon/chronicle/voice.h"
#include "gui/inline/surface.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::voice_samples {
namespace {

using nlohmann::json;
using std::chrono::system_clock;

const system_clock::time_point NOW = system_clock::time_point(std::chrono::seconds(1'800'000'000));

client::FocusedField slack(std::string value) {
    client::FocusedField f;
    f.app = "Slack";
    f.role = "textarea";
    f.value = std::move(value);
    return f;
}

class VoiceSampleFile : public ::testing::Test {
protected:
    testing::TempDir dir;
    config::Config settings;
    std::filesystem::path file;
    void SetUp() override {
        settings.identity_path = dir.path() / "identity.txt";
        file = dir.path() / "chat_voice_samples.json";
    }
    json entries() {
        auto text = try_read_file(file);
        EXPECT_TRUE(text.has_value());
        return text ? json::parse(*text) : json();
    }
    Outcome record(const client::FocusedField& f, std::vector<std::string> outputs = {},
                   system_clock::time_point at = NOW) {
        return record_chat_voice_samples(f, settings, outputs, at);
    }
};

TEST_F(VoiceSampleFile, OnlyTheUsersOwnChatMessagesAreKept) {
    client::FocusedField editor = slack("A long enough paragraph of prose.");
    editor.app = "TextEdit";
    client::FocusedField linkedin = slack("Thanks for the intro, happy to talk");
    linkedin.app = "Firefox";
    linkedin.url = "https://www.linkedin.com/messaging/thread/1/";
    client::FocusedField search = linkedin;
    search.aria_label = "Search messages";
    search.url = "https://www.linkedin.com/feed/";
    client::FocusedField promoted = slack("see you at nine then");
    promoted.app = "Firefox";
    promoted.keyboard_only = true;
    promoted.field_label = "Message";
    const std::string two_hundred(200, 'x');
    struct Case {
        const char* name;
        client::FocusedField field;
        std::vector<std::string> outputs;
        Outcome want;
    } cases[] = {
        {"nine bytes", slack("ok thanks"), {}, Outcome::wrong_length},
        {"ten bytes", slack("ok thanks!"), {}, Outcome::recorded},
        {"ten bytes after trimming", slack("  \n ok thanks! \t"), {}, Outcome::recorded},
        {"200 bytes", slack(two_hundred), {}, Outcome::recorded},
        {"201 bytes", slack(two_hundred + "y"), {}, Outcome::wrong_length},
        {"inline command", slack("/t make this friendlier please"), {}, Outcome::instruction},
        {"the inline command's other word", slack("/g make this friendlier please"), {}, Outcome::instruction},
        {"a request that starts like a prefix but is its own word", slack("Writers' club meets at six"), {},
         Outcome::recorded},
        {"a reply request in Swedish", slack("Svara att jag kommer imorgon"), {}, Outcome::instruction},
        {"request in English", slack("Write Anna that I am late"), {}, Outcome::instruction},
        {"request in Swedish", slack("BERÄTTA för Bo att jag kommer"), {}, Outcome::instruction},
        {"a word that only starts like one", slack("Sayonara everyone, see you"), {}, Outcome::recorded},
        {"an earlier rewrite pasted back", slack("Thanks,   see you Monday"),
         {"Hi Bo!\nthanks, see you monday at ten."}, Outcome::echo},
        {"a rewrite inside the draft", slack("ok so: Sounds good to me. more later"), {"sounds good to me"},
         Outcome::echo},
        {"an empty output is no echo", slack("see you on monday then"), {"  "}, Outcome::recorded},
        {"not a chat surface", editor, {}, Outcome::not_messaging},
        {"LinkedIn message box", linkedin, {}, Outcome::recorded},
        {"LinkedIn search box", search, {}, Outcome::not_messaging},
        {"promoted message box", promoted, {}, Outcome::recorded},
    };
    std::vector<std::string> kept;
    for (const auto& c : cases) {
        EXPECT_EQ(record(c.field, c.outputs), c.want) << c.name;
        if (c.want == Outcome::recorded) kept.emplace_back(text::trim_ws(c.field.value));
    }
    std::vector<std::string> texts;
    for (const auto& e : entries()) texts.push_back(e["text"]);
    EXPECT_EQ(texts, kept);
}

TEST_F(VoiceSampleFile, TheFileIsWrittenInItsExactLayout) {
    client::FocusedField f = slack("  Lunch at noon? Case Kept.  ");
    f.app = "Chromium";
    f.url = "https://App.Slack.com:443/client/T1/C2";
    ASSERT_EQ(record(f), Outcome::recorded);
    const std::string at = local_rfc3339(NOW);
    EXPECT_EQ(*try_read_file(file), "[\n  {\n    \"app_key\": \"app.slack.com:443\",\n    \"at\": \"" + at +
                                        "\",\n    \"text\": \"Lunch at noon? Case Kept.\"\n  }\n]");

    // The time is local with its offset and names the same instant.
    std::tm tm{};
    const std::time_t secs = system_clock::to_time_t(NOW);
    localtime_r(&secs, &tm);
    char want[40];
    std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S.000", &tm);
    EXPECT_TRUE(at.starts_with(want)) << at;
    const auto offset = tm.tm_gmtoff;
    EXPECT_EQ(at.substr(23), fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', std::abs(offset) / 3600,
                                          (std::abs(offset) % 3600) / 60));
}

// The file stays on disk: a secret in a message is masked as the store
// masks it.
TEST_F(VoiceSampleFile, ASecretInAMessageIsMaskedBeforeTheDisk) {
    ASSERT_EQ(record(slack("the wifi password: Tr0ub4dor&3x, see you at six")), Outcome::recorded);
    EXPECT_EQ(try_read_file(file)->find("Tr0ub4dor"), std::string::npos);
    EXPECT_EQ(entries()[0]["text"], "the wifi password: [redacted], see you at six");
}

TEST(VoiceSampleKey, TheKeyNamesTheSiteOrTheApplication) {
    struct Case {
        const char* app;
        const char* url;
        const char* want;
    } cases[] = {
        {"Slack", "", "slack"},
        {"WhatsApp Beta", "", "whatsapp beta"},
        {"Chromium", "https://web.WhatsApp.com/", "web.whatsapp.com"},
        {"Chromium", "web.telegram.org/k/#@bo", "web.telegram.org"},
        {"Chromium", "about:blank", "browser"},
        {"Chromium", "file:///home/ada/chat", "browser"},
    };
    for (const auto& c : cases) {
        client::FocusedField f;
        f.app = c.app;
        f.url = c.url;
        EXPECT_EQ(app_key(f), c.want) << c.url;
    }
}

TEST_F(VoiceSampleFile, TheListRollsAtOneHundredAndKeepsForeignEntries) {
    json list = json::array();
    list.push_back(json{{"note", "left by someone else"}});
    for (int i = 0; i < 98; ++i)
        list.push_back(json{{"app_key", "slack"}, {"at", "2027-01-01T10:00:00+01:00"}, {"text", "old " + std::to_string(i)}});
    ASSERT_TRUE(write_file_atomic(file, list.dump()));

    ASSERT_EQ(record(slack("the hundredth one")), Outcome::recorded);
    auto after = entries();
    ASSERT_EQ(after.size(), 100u);
    EXPECT_EQ(after[0], json({{"note", "left by someone else"}}));
    EXPECT_EQ(after[99]["text"], "the hundredth one");

    ASSERT_EQ(record(slack("one more message")), Outcome::recorded);
    after = entries();
    ASSERT_EQ(after.size(), 100u);
    EXPECT_EQ(after[0]["text"], "old 0");  // the oldest entry left
    EXPECT_EQ(after[98]["text"], "the hundredth one");
    EXPECT_EQ(after[99]["text"], "one more message");
}

TEST_F(VoiceSampleFile, AFileThatIsNoArrayIsReplaced) {
    for (const std::string bad : {"{\"app_key\": \"slack\"}", "[{\"text\": \"torn", "\xff\xfe[]", ""}) {
        ASSERT_TRUE(write_file_atomic(file, bad));
        ASSERT_EQ(record(slack("fresh start here")), Outcome::recorded);
        const auto list = entries();
        ASSERT_EQ(list.size(), 1u) << bad;
        EXPECT_EQ(list[0]["text"], "fresh start here");
    }
}

TEST_F(VoiceSampleFile, AFailedWriteIsLoggedOnceAndLosesOnlyTheSample) {
    std::filesystem::create_directory(file);  // a folder where the file should be
    std::vector<std::string> warnings;
    const auto id = log::add_event_observer(log::Level::warn, [&](log::Level, std::string_view target,
                                                                  std::string_view message) {
        if (target == "tarnwick_lib::inline") warnings.emplace_back(message);
    });
    const auto outcome = record(slack("this one cannot be saved"));
    log::remove_event_observer(id);
    EXPECT_EQ(outcome, Outcome::write_failed);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("chat_voice_samples write failed: ")) << warnings[0];
    EXPECT_EQ(warnings[0].find("cannot be saved"), std::string::npos);  // no field text in the log
    EXPECT_TRUE(std::filesystem::is_directory(file));

    // The next draft writes the file again once it can.
    std::filesystem::remove(file);
    ASSERT_EQ(record(slack("this one can be saved")), Outcome::recorded);
    EXPECT_EQ(entries().size(), 1u);
}

TEST(VoiceSampleFolder, AnIdentityPathWithoutAFolderRecordsNothing) {
    config::Config settings;
    settings.identity_path = "identity.txt";
    EXPECT_EQ(record_chat_voice_samples(slack("a message of mine"), settings, {}, NOW), Outcome::no_folder);
}

// The daemon reads what the desktop program writes: drafts of the last 30
// days, in file order; older ones stay in the file but are ignored.
TEST_F(VoiceSampleFile, TheDaemonReadsTheDraftsOfTheLastThirtyDays) {
    const auto day = std::chrono::seconds(86'400);
    client::FocusedField web = slack("from the web app");
    web.app = "Chromium";
    web.url = "https://app.slack.com/client";
    ASSERT_EQ(record(slack("thirty-one days ago"), {}, NOW - 31 * day), Outcome::recorded);
    ASSERT_EQ(record(slack("twenty-nine days ago"), {}, NOW - 29 * day), Outcome::recorded);
    ASSERT_EQ(record(web, {}, NOW), Outcome::recorded);
    EXPECT_EQ(entries().size(), 3u);

    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(NOW.time_since_epoch()).count();
    EXPECT_EQ(chronicle::compose_draft_lines(*try_read_file(file), now - 2'592'000, {}),
              "[compose / slack] twenty-nine days ago\n[compose / app.slack.com] from the web app");
}

TEST(MessagingSurface, ChatComposersAreRecognised) {
    struct Case {
        const char* app;
        const char* url;
        const char* title;
        const char* role;
        const char* label;
        bool want;
    } cases[] = {
        {"teams-for-linux", "", "", "textarea", "", true},
        {"element-desktop", "", "", "textarea", "", true},
        {"org.telegram.desktop", "", "", "textarea", "", true},
        {"gedit", "", "", "textarea", "", false},
        {"Signal", "", "", "textarea", "", true},
        {"ChatGPT", "", "", "textarea", "", true},
        {"chatgpt beta", "", "", "textarea", "", false},
        {"Chromium", "https://www.messenger.com/t/1", "", "textarea", "", true},
        {"Chromium", "https://www.facebook.com/messages/t/1", "", "textarea", "", true},
        {"Chromium", "https://www.facebook.com/groups/1", "", "textarea", "", false},
        {"Chromium", "https://notmessenger.com/", "", "textarea", "", false},
        {"Chromium", "https://example.org/", "General | Discord", "textarea", "", true},
        {"Chromium", "https://example.org/", "Slack: general - Acme", "textarea", "", true},
        {"Chromium", "https://example.org/", "Slackware release notes", "textarea", "", false},
        {"Chromium", "https://teams.microsoft.com/v2/", "Chat", "textarea", "", true},
        {"Chromium", "https://www.linkedin.com/in/ada/", "Ada | LinkedIn", "textbox", "Write a message…", true},
        {"Chromium", "https://www.linkedin.com/messaging/", "LinkedIn", "textbox", "", false},
        {"Chromium", "https://mail.example.org/", "Inbox", "textarea", "Message body", false},
    };
    for (const auto& c : cases) {
        client::FocusedField f;
        f.app = c.app;
        f.url = c.url;
        f.window_title = c.title;
        f.role = c.role;
        f.aria_label = c.label;
        EXPECT_EQ(surface::is_messaging_surface(f), c.want) << c.app << " " << c.url << " " << c.title;
    }
    EXPECT_EQ(surface::url_host("  HTTPS://ada:pw@Mail.Example.COM:8443/x?y "), "mail.example.com");
    EXPECT_EQ(surface::url_host("://"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::gui::voice_samples

namespace tarnwick::gui::voice_samples {
namespace {

// The rewrite's own output, back in the field, is no sample of the user's
// voice: the series in progress is asked for its outputs.
TEST_F(VoiceSampleFile, TheSeriesInProgressGuardsAgainstTheRewritesOwnWords) {
    Workers workers("voice-sample-series");
    rewrite::Successions series(dir.path() / "spool", workers);
    const auto field = slack("Thanks Bo,   see you Monday!");
    EXPECT_EQ(record_voice_sample(field, settings, series, NOW), Outcome::recorded);
    rewrite::PersistedAttempt a;
    a.input = "thanks bo see you monday";
    a.output = "thanks bo, see you monday!";
    ASSERT_TRUE(series.record_attempt(field, a, std::nullopt));
    EXPECT_EQ(record_voice_sample(field, settings, series, NOW), Outcome::echo);
    EXPECT_EQ(record_voice_sample(slack("A different message of mine"), settings, series, NOW), Outcome::recorded);
    EXPECT_EQ(entries().size(), 2u);
    workers.stop_and_join();
}

}  // namespace
}  // namespace tarnwick::gui::voice_samples

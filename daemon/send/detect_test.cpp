#include "daemon/send/detect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/outcome/test_support.h"

namespace tarnwick::send {
namespace {

constexpr std::int64_t kDetectNow = 1'800'000'000;
const std::string kDraft = "Hi Lena, the budget review moved to Thursday afternoon, can you bring the numbers?";

Observation obs(std::string compose, std::int64_t first, std::int64_t last, std::string page = "",
                std::string snapshot = "s") {
    Observation o;
    o.app = "slack";
    o.title = "general";
    o.snapshot_id = std::move(snapshot);
    if (compose != "<none>") o.compose_text = std::move(compose);
    o.compose_complete = true;
    o.page_text = std::make_shared<const std::string>(std::move(page));
    o.first_seen = first;
    o.last_seen = last;
    return o;
}

TEST(FindSends, DraftEchoSelfLineAndSurfaceGone) {
    const std::int64_t t = kDetectNow - 100;
    struct Case {
        const char* name;
        std::vector<Observation> list;
        std::optional<std::string> user;
        std::int64_t cutoff;
        std::optional<Tier> tier;  // none: nothing found
        bool complete = false;
    };
    const std::string echo_page = "General\nLena 10:01\nmorning\n" + kDraft + "\nWrite a message";
    const Case cases[] = {
        {"echo on the page after the clear",
         {obs(kDraft, t, t + 5, "General", "a"), obs("", t + 6, t + 20, echo_page, "b")}, std::nullopt, kDetectNow,
         Tier::draft_echo, true},
        {"own message row",
         {obs(kDraft, t, t + 5, "General", "a"), obs("", t + 6, t + 20, "Johanna Doe [10:02]: " + kDraft, "b")},
         std::string("Johanna Doe"), kDetectNow, Tier::self_line, true},
        {"field gone without an echo",
         {obs(kDraft, t, t + 5, "General", "a"), obs("<none>", t + 6, t + 20, "Other window", "b")}, std::nullopt,
         kDetectNow, Tier::surface_gone, true},
        {"field emptied without an echo", {obs(kDraft, t, t + 5, "", "a"), obs("", t + 6, t + 20, "x", "b")},
         std::nullopt, kDetectNow, std::nullopt},
        {"draft still in the field", {obs(kDraft, t, t + 20, "", "a")}, std::nullopt, kDetectNow, std::nullopt},
        {"clear younger than the settle delay",
         {obs(kDraft, t, t + 5, "General", "a"), obs("", t + 6, t + 20, echo_page, "b")}, std::nullopt, t + 5,
         std::nullopt},
        {"11 characters is no draft",
         {obs("short draft", t, t + 5, "", "a"), obs("<none>", t + 6, t + 20, "", "b")}, std::nullopt, kDetectNow,
         std::nullopt},
        {"already on screen before the draft began",
         {obs("<none>", t - 100, t - 10, echo_page, "z"), obs(kDraft, t, t + 5, "", "a"),
          obs("", t + 6, t + 20, echo_page, "b")},
         std::nullopt, kDetectNow, std::nullopt},
        {"echo greeting someone else",
         {obs(kDraft, t, t + 5, "General", "a"),
          obs("", t + 6, t + 20, "Hi Omar, the budget review moved to Thursday afternoon, can you bring the numbers?",
              "b")},
         std::nullopt, kDetectNow, std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = find_send_candidates(c.list, c.user, c.cutoff, {});
        if (!c.tier) {
            EXPECT_TRUE(found.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.name;
        EXPECT_EQ(found[0].tier, *c.tier) << c.name;
        EXPECT_EQ(found[0].send_text, kDraft) << c.name;
        EXPECT_EQ(found[0].complete_text.has_value(), c.complete) << c.name;
    }
}

TEST(FindSends, EditedEchoIsCutToTheMessage) {
    const std::int64_t t = kDetectNow - 100;
    const std::string sent = "Hi Lena, the budget review moved to Friday morning, can you bring the numbers?";
    auto found = find_send_candidates(
        {obs(kDraft, t, t + 5, "", "a"), obs("", t + 6, t + 20, "Lena Berg 10:01\nCoffee?\n" + sent + "\nSeen", "b")},
        std::nullopt, kDetectNow, {});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].tier, Tier::draft_echo);
    EXPECT_EQ(found[0].send_text, sent);
    EXPECT_FALSE(found[0].complete_text);  // not the draft: it will not pair by its whole text
}

TEST(SendRecords, KeysAndHeads) {
    SendCandidate c;
    c.app = " Slack ";
    c.send_text = "Line one\r\n\r\nLine Two!\n";
    c.tier = Tier::self_line;
    EXPECT_EQ(send_key(c), "slack|line one line two");
    EXPECT_EQ(delta_head(c), "[self_line] Line one Line Two!");
    c.send_text = std::string(5000, 'x');
    EXPECT_EQ(delta_head(c).size(), 4000u);
    RecentSendKeys keys;
    EXPECT_TRUE(keys.remember(kDetectNow, "k"));
    EXPECT_FALSE(keys.remember(kDetectNow + 1800, "k"));
    EXPECT_TRUE(keys.remember(kDetectNow + 3601, "k"));
}

class Detect : public outcome::testing::OutcomeDb {};

TEST_F(Detect, RecordsEachSendOnceWithItsText) {
    const std::int64_t t = kDetectNow - 100;
    DetectInputs in;
    in.observations = {obs(kDraft, t, t + 5, "", "a"), obs("", t + 6, t + 20, "x\n" + kDraft + "\ny", "b")};
    RecentSendKeys keys;
    EXPECT_EQ(detect_sends(*db_, keys, in, kDetectNow, 20), 1u);
    EXPECT_EQ(detect_sends(*db_, keys, in, kDetectNow + 5, 20), 0u);
    EXPECT_EQ(column("SELECT kind || '|' || app || '|' || ts || '|' || added_chars || '|' || send_text FROM events"),
              (std::vector<std::string>{"send_commit|slack|" + std::to_string(t + 6) + "|" +
                                        std::to_string(kDraft.size()) + "|" + kDraft}));
    EXPECT_EQ(one("SELECT delta_head FROM events"), "[draft_echo] " + kDraft);
}

TEST_F(Detect, EventsArePrunedEvery64thId) {
    sql("INSERT INTO sqlite_sequence(name, seq) VALUES ('events', 5999)");
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
        "INSERT INTO events(event_id, ts, kind, app, window_title) SELECT i, i, 'x', 'a', 't' FROM n");
    ASSERT_TRUE(db_->write([](db::Connection& c) {
        return record_event(c, 1, "send_commit", "a", "t", std::nullopt, 1, 0, "[x] y");
    }));  // id 6001: no pruning
    EXPECT_EQ(one("SELECT COUNT(*) FROM events"), "6001");
    sql("UPDATE sqlite_sequence SET seq = 6015 WHERE name = 'events'");
    ASSERT_TRUE(db_->write([](db::Connection& c) {
        return record_event(c, 1, "send_commit", "a", "t", std::nullopt, 1, 0, "[x] y");
    }));  // id 6016 = 64 * 94: keeps the newest 5,000
    EXPECT_EQ(one("SELECT COUNT(*) FROM events"), "5000");
    EXPECT_EQ(one("SELECT MIN(event_id) FROM events"), "1003");
}

TEST_F(Detect, DraftClearedWithoutSendingIsATemplateRejection) {
    const std::string output(90, 'w');
    const std::string text = "Thanks for the note, I will look at the draft proposal tomorrow morning and get back to you";
    add_output({.app = "chrome", .domain = "www.chat.example.com", .output = text, .created_at = kDetectNow - 1000});
    auto field = [&](std::string value, std::int64_t first, std::int64_t last) {
        Observation o = obs("<none>", first, last, "thread page", "x");
        o.app = "Chrome";
        o.domain = "www.chat.example.com";
        o.field = std::make_pair(std::string("thread-1"), std::move(value));
        return o;
    };
    std::vector<Observation> list = {field(text, kDetectNow - 900, kDetectNow - 500), field("", kDetectNow - 490, kDetectNow - 480),
                                     field("", kDetectNow - 470, kDetectNow - 300)};
    ASSERT_TRUE(db_->write([&](db::Connection& c) { return record_draft_clears(c, list, kDetectNow); }));
    EXPECT_EQ(column("SELECT surface || '|' || source || '|' || rejected || '|' || created_at FROM inline_template_feedback"),
              (std::vector<std::string>{"chat.example.com|clear|1|" + std::to_string(kDetectNow - 490)}));
    // A gap of more than 15 s after the clear, or a clear watched for under
    // two minutes, records nothing.
    sql("DELETE FROM inline_template_feedback");
    list[2].first_seen = kDetectNow - 464;
    ASSERT_TRUE(db_->write([&](db::Connection& c) { return record_draft_clears(c, list, kDetectNow); }));
    EXPECT_EQ(one("SELECT COUNT(*) FROM inline_template_feedback"), "0");
    (void)output;
}

}  // namespace
}  // namespace tarnwick::send

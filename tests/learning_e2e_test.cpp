// Learning from rewrites end to end: the real daemon records inline outputs
// through its routes, pairs one with the send recorded for it (edited, with
// its diff) through the test-mode flush, and, at its next start, judges the
// other output reverted from what its application showed afterwards.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fake_model_server.h"
#include "testing/test_daemon.h"

namespace fs = std::filesystem;

namespace {

using tarnwick::testing::DaemonHome;
using tarnwick::testing::exec;
using tarnwick::testing::rows;
using tarnwick::testing::TestDaemon;
using tarnwick::testing::eventually;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const std::string kKept =
    "Hi Lena, the budget review moved to Thursday afternoon. Can you bring the quarterly numbers and the slides?";
const std::string kSent =
    "Hi Lena, the budget review moved to Friday morning. Can you bring the quarterly numbers and the slides?";
const std::string kReverted =
    "Dear team, please find the revised project timeline attached, with the milestones we agreed on last week.";

TEST(LearningE2E, OutputsAreRecordedPairedGradedAndJudged) {
    DaemonHome home;
    const std::int64_t now = unix_now();
    {
        TestDaemon d(home);
        ASSERT_TRUE(d.port) << d.why();
        // The outcome scheduler's first pass runs as it starts; let it pass
        // before recording, or it would judge the outputs before the screens
        // below exist (the next pass is minutes away).
        ASSERT_TRUE(eventually([&] { return home.logs().find("Inline-outcomes scheduler started") != std::string::npos; }))
            << home.logs();
        std::this_thread::sleep_for(std::chrono::seconds(1));

        auto a = d.post("/inline-rewrite/record-output",
                      {{"app", "Slack"}, {"instruction", "move it"}, {"output", kKept}, {"delivered_at", now - 4000}});
        ASSERT_TRUE(a["output_id"].is_number_integer()) << a.dump();
        EXPECT_EQ(a["output_created_at"], now - 4000);
        auto b = d.post("/inline-rewrite/record-output",
                      {{"app", "Mail"}, {"output", kReverted}, {"delivered_at", now - 4000}});
        ASSERT_TRUE(b["output_id"].is_number_integer()) << b.dump();
        auto shortie = d.post("/inline-rewrite/record-output", {{"app", "Mail"}, {"output", "ok"}});
        EXPECT_TRUE(shortie["output_id"].is_null()) << shortie.dump();

        // What capture and send detection left: the edited message sent
        // from Slack, and the mail window showing something else.
        const std::string ts = std::to_string(now - 3900);
        ASSERT_TRUE(exec(home.database(),
                         "INSERT INTO events(ts, kind, app, window_title, added_chars, delta_head, send_text) VALUES (" +
                             ts + ", 'send_commit', 'slack', 'general', " + std::to_string(kSent.size()) +
                             ", '[draft_echo] " + kSent + "', '" + kSent +
                             "');"
                             "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
                             "VALUES ('m1', 'Inbox\nNothing about timelines here', 'mail', 'Inbox', " +
                             ts + ", " + ts + "), ('s1', 'general\n" + kSent + "', 'slack', 'general', " + ts + ", " +
                             ts + ");"));

        auto flushed = d.post("/e2e/flush-sends", {{"surface", "slack"}});
        ASSERT_EQ(flushed["pairs_recorded"], 1) << flushed.dump();
        ASSERT_EQ(flushed["send_pairs"].size(), 1u) << flushed.dump();
        const auto& pair = flushed["send_pairs"][0];
        EXPECT_EQ(pair["sent_text"], kSent);
        EXPECT_EQ(pair["send_grade"], "edited");
        EXPECT_EQ(pair["sent_source"], "send_commit:draft_echo:whole");
        EXPECT_EQ(pair["tainted"], false);
        EXPECT_EQ(rows(home.database(), "SELECT sent_diff FROM inline_outputs WHERE app = 'slack'"),
                  (std::vector<std::string>{
                      R"([{"before":"budget review moved to","removed":"Thursday afternoon.","added":"Friday morning."}])"}));
        auto pairs = d.get("/inline-rewrite/send-pairs?app=slack");
        ASSERT_TRUE(pairs);
        EXPECT_NE(pairs->find("Friday morning"), std::string::npos) << *pairs;
        ASSERT_TRUE(d.stop());
    }
    // At its next start the outcome scheduler judges both outputs at once.
    TestDaemon d(home);
    ASSERT_TRUE(d.port) << d.why();
    const char* verdicts = "SELECT app || '=' || verdict FROM inline_outputs WHERE verdict IS NOT NULL ORDER BY app";
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
        got = rows(home.database(), verdicts);
        return got.size() == 2 || !d.running();
    })) << home.logs();
    EXPECT_EQ(got, (std::vector<std::string>{"mail=reverted", "slack=kept"}));
}

// A writing rule the user states in an instruction becomes a stated rule
// of that surface; a restatement in other words refreshes it instead of
// adding a second one, and an instruction asking for the opposite
// supersedes it once the conflict check has confirmed the pair.
TEST(LearningE2E, AStatedInstructionBecomesAScopedRule) {
    DaemonHome home;
    tarnwick::testing::FakeModelServer model;
    model.set_default_text(
        R"({"rules":[{"kind":"format","scope":"this_surface","bullet":"Never use exclamation marks"}]})");
    TestDaemon d(home, {{"TARNWICK_E2E", "1"}, {"TARNWICK_E2E_LLM_BASE_URL", model.base_url() + "/"}});
    ASSERT_TRUE(d.port) << d.why();
    auto rec = d.post("/inline-rewrite/record-output",
                    {{"app", "Slack"},
                     {"instruction", "never use exclamation marks in Slack"},
                     {"output", "Sounds good, see you at ten."}});
    ASSERT_TRUE(rec["ok"] == true) << rec.dump();
    const char* live = "SELECT surface || '|' || bullet FROM style_notes WHERE source = 'stated' AND invalid_at IS NULL";
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
        got = rows(home.database(), live);
        return !got.empty();
    })) << home.logs();
    EXPECT_EQ(got, (std::vector<std::string>{"slack|Never use exclamation marks"}));

    // The same preference in other words: the classifier reads it as the
    // same rule, which is kept once.
    model.set_default_text(
        R"({"rules":[{"kind":"format","scope":"this_surface","bullet":"never use exclamation marks"}]})");
    d.post("/inline-rewrite/record-output",
         {{"app", "Slack"}, {"instruction", "please no exclamation marks in my Slack messages"}, {"output", "Fine."}});
    const std::string origin_query =
        "SELECT COUNT(*) FROM style_notes WHERE source = 'stated' AND origin_id <> '' AND origin = 'edit_instruction'";
    ASSERT_TRUE(eventually([&] { return rows(home.database(), origin_query.c_str()) != std::vector<std::string>{"1"}; }))
        << home.logs();
    EXPECT_EQ(rows(home.database(), live), (std::vector<std::string>{"slack|Never use exclamation marks"}));
    ASSERT_TRUE(d.stop());
}

// An instruction asking for the opposite of a stated rule supersedes it
// once the conflict check has found the pair and its verification has
// confirmed it; the old rule stays as a retired row. Replies are chosen by
// the prompt, since other tasks of the daemon call the model too.
TEST(LearningE2E, AConflictingRestatementSupersedesTheStatedRule) {
    DaemonHome home;
    tarnwick::testing::FakeModelServer model;
    model.set_default_text("{}");
    model.set_text_chooser([](const tarnwick::testing::RecordedRequest& r) -> std::optional<std::string> {
        const std::string& b = r.body;
        if (b.find("protect a user's stored writing preferences") != std::string::npos)
            return R"({"checks":[{"id":0,"joint_message":"","relation":"contradiction","reason":"one bans, one asks"}]})";
        if (b.find("taught their writing assistant these standing rules") != std::string::npos) {
            if (b.find("Use exclamation marks freely") == std::string::npos) return R"({"conflicts":[]})";
            return R"({"conflicts":[{"a":0,"b":1,"kind":"contradiction","why":"opposite"}]})";
        }
        if (b.find("use exclamation marks freely in Slack") != std::string::npos)
            return R"({"rules":[{"kind":"tone","scope":"this_surface","bullet":"Use exclamation marks freely"}]})";
        if (b.find("never use exclamation marks in Slack") != std::string::npos)
            return R"({"rules":[{"kind":"format","scope":"this_surface","bullet":"Never use exclamation marks"}]})";
        return std::nullopt;
    });
    TestDaemon d(home, {{"TARNWICK_E2E", "1"}, {"TARNWICK_E2E_LLM_BASE_URL", model.base_url() + "/"}});
    ASSERT_TRUE(d.port) << d.why();
    const char* live = "SELECT surface || '|' || bullet FROM style_notes WHERE source = 'stated' AND invalid_at IS NULL";
    std::vector<std::string> got;

    d.post("/inline-rewrite/record-output",
           {{"app", "Slack"}, {"instruction", "never use exclamation marks in Slack"}, {"output", "See you at ten."}});
    ASSERT_TRUE(eventually([&] {
        got = rows(home.database(), live);
        return !got.empty();
    })) << home.logs();
    EXPECT_EQ(got, (std::vector<std::string>{"slack|Never use exclamation marks"}));

    d.post("/inline-rewrite/record-output",
           {{"app", "Slack"},
            {"instruction", "actually, use exclamation marks freely in Slack"},
            {"output", "Great news, see you at ten!"}});
    ASSERT_TRUE(eventually([&] {
        got = rows(home.database(), live);
        return got == std::vector<std::string>{"slack|Use exclamation marks freely"};
    })) << home.logs();
    EXPECT_EQ(rows(home.database(),
                   "SELECT bullet FROM style_notes WHERE source = 'stated' AND invalid_at IS NOT NULL AND bullet <> "
                   "'[no rule]'"),
              (std::vector<std::string>{"Never use exclamation marks"}));
    ASSERT_TRUE(d.stop());
}

// The settings screen's stated-rule route takes a rule without naming an
// action, surface or kind, and forgets it again by a phrase.
TEST(LearningE2E, AStatedRuleIsSavedAndForgottenThroughItsRoute) {
    DaemonHome home;
    TestDaemon d(home);
    ASSERT_TRUE(d.port) << d.why();
    auto saved = d.post("/style/stated", {{"bullet", "Sign with my first name only"}});
    EXPECT_EQ(saved, (nlohmann::json{{"added", true}, {"ok", true}}));
    EXPECT_EQ(rows(home.database(), "SELECT surface || '|' || kind FROM style_notes WHERE source = 'stated'"),
              (std::vector<std::string>{"all surfaces|tone"}));
    auto forgot = d.post("/style/stated", {{"action", "forget"}, {"bullet", "FIRST NAME"}});
    EXPECT_EQ(forgot, (nlohmann::json{{"forgotten", 1}, {"ok", true}}));
    ASSERT_TRUE(d.stop());
}

// The same small edit made to three outputs that were sent becomes a
// learned rule of the surface through the test-mode flush.
TEST(LearningE2E, RepeatedEditsYieldAMinedRule) {
    DaemonHome home;
    tarnwick::testing::FakeModelServer model;
    TestDaemon d(home, {{"TARNWICK_E2E", "1"}, {"TARNWICK_E2E_LLM_BASE_URL", model.base_url() + "/"}});
    ASSERT_TRUE(d.port) << d.why();
    const std::int64_t now = unix_now();
    const std::vector<std::string> topics = {"the budget review", "the team offsite", "the quarterly numbers"};
    for (std::size_t i = 0; i < topics.size(); ++i) {
        const std::string out = "Hi Anna, I just wanted to check in about " + topics[i] + " before Friday.";
        const std::string sent = "Hi Anna, I wanted to check in about " + topics[i] + " before Friday.";
        const std::string at = std::to_string(now - 3000 + static_cast<std::int64_t>(i) * 60);
        ASSERT_TRUE(exec(home.database(),
                         "INSERT INTO inline_outputs(app, domain, output, created_at, sent_text, sent_at, "
                         "sent_similarity, send_grade, sent_source) VALUES ('slack', '', '" + out + "', " + at + ", '" +
                             sent + "', " + at + " + 30, 0.9, 'edited', 'field')"));
    }
    auto flushed = d.post("/e2e/flush-sends", {{"surface", "slack"}});
    EXPECT_EQ(flushed["pairs_mined"], 3) << flushed.dump();
    EXPECT_EQ(flushed["learned"], nlohmann::json::array({"Avoid the word \u201cjust\u201d."})) << flushed.dump();
    ASSERT_EQ(flushed["hunks"].size(), 1u) << flushed.dump();
    EXPECT_EQ(flushed["hunks"][0]["pairs"], 3);
    // Mined once: a second flush finds nothing new.
    auto again = d.post("/e2e/flush-sends", {{"surface", "slack"}});
    EXPECT_EQ(again["pairs_mined"], 0) << again.dump();
    ASSERT_TRUE(d.stop());
}

}  // namespace

// Learning from rewrites end to end: the real daemon records inline outputs
// through its routes; a messaging window of the simulated desktop shows
// them in its compose field and then sent, and send detection matches and
// grades them; outputs are judged at the next start from what their
// application showed afterwards; stated and mined rules; message bodies.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "testing/fake_model_server.h"
#include "testing/test_daemon.h"

namespace fs = std::filesystem;

namespace {

using tarnwick::testing::DaemonHome;
using tarnwick::testing::exec;
using tarnwick::testing::rows;
using tarnwick::testing::TestDaemon;
using tarnwick::testing::eventually;

std::int64_t learning_unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const std::string kKept =
    "Hi Lena, the budget review moved to Thursday afternoon. Can you bring the quarterly numbers and the slides?";
const std::string kSent =
    "Hi Lena, the budget review moved to Friday morning. Can you bring the quarterly numbers and the slides?";
const std::string kVerbatim =
    "Morning all, the release notes are ready for review in the shared folder, comments welcome until noon.";
const std::string kReverted =
    "Dear team, please find the revised project timeline attached, with the milestones we agreed on last week.";

TEST(LearningE2E, OutputsAreRecordedPairedGradedAndJudged) {
    DaemonHome home;
    const std::int64_t now = learning_unix_now();
    {
        TestDaemon d(home);
        ASSERT_TRUE(d.port) << d.why();
        // The outcome scheduler's first pass runs as it starts; let it pass
        // before recording, or it would judge the outputs before the screens
        // below exist (the next pass is minutes away).
        ASSERT_TRUE(eventually([&] {
            return home.logs().find("Inline-outcomes scheduler: first pass done") != std::string::npos;
        })) << home.logs();

        auto a = d.post("/inline-rewrite/record-output",
                      {{"app", "Slack"}, {"instruction", "move it"}, {"output", kKept}, {"delivered_at", now - 4000}});
        ASSERT_TRUE(a["output_id"].is_number_integer()) << a.dump();
        EXPECT_EQ(a["output_created_at"], now - 4000);
        auto b = d.post("/inline-rewrite/record-output",
                      {{"app", "Mail"}, {"output", kReverted}, {"delivered_at", now - 4000}});
        ASSERT_TRUE(b["output_id"].is_number_integer()) << b.dump();
        auto c = d.post("/inline-rewrite/record-output",
                        {{"app", "Slack"}, {"output", kVerbatim}, {"delivered_at", now - 3990}});
        ASSERT_TRUE(c["output_id"].is_number_integer()) << c.dump();
        auto shortie = d.post("/inline-rewrite/record-output", {{"app", "Mail"}, {"output", "ok"}});
        EXPECT_TRUE(shortie["output_id"].is_null()) << shortie.dump();

        // What capture and send detection left: the edited message sent
        // from Slack, and the mail window showing something else.
        const std::string ts = std::to_string(now - 3900);
        ASSERT_TRUE(exec(home.database(),
                         "INSERT INTO events(ts, kind, app, window_title, added_chars, delta_head, send_text) VALUES (" +
                             ts + ", 'send_commit', 'slack', 'general', " + std::to_string(kSent.size()) +
                             ", '[draft_echo] " + kSent + "', '" + kSent +
                             "'), (" + std::to_string(now - 3800) + ", 'send_commit', 'slack', 'general', " +
                             std::to_string(kVerbatim.size()) + ", '[draft_echo] " + kVerbatim + "', '" + kVerbatim +
                             "');"
                             "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
                             "VALUES ('m1', 'Inbox\nNothing about timelines here', 'mail', 'Inbox', " +
                             ts + ", " + ts + "), ('s1', 'general\n" + kSent + "', 'slack', 'general', " + ts + ", " +
                             ts + ");"));

        auto flushed = d.post("/e2e/flush-sends", {{"surface", "slack"}});
        ASSERT_EQ(flushed["pairs_recorded"], 2) << flushed.dump();
        ASSERT_EQ(flushed["send_pairs"].size(), 2u) << flushed.dump();
        // Newest send first: the one sent as delivered, then the edited one.
        const auto& same = flushed["send_pairs"][0];
        EXPECT_EQ(same["sent_text"], kVerbatim);
        EXPECT_EQ(same["send_grade"], "verbatim");
        const auto& pair = flushed["send_pairs"][1];
        EXPECT_EQ(pair["sent_text"], kSent);
        EXPECT_EQ(pair["send_grade"], "edited");
        EXPECT_EQ(pair["sent_source"], "send_commit:draft_echo:whole");
        EXPECT_EQ(pair["tainted"], false);
        EXPECT_EQ(rows(home.database(), "SELECT sent_diff FROM inline_outputs WHERE app = 'slack' AND send_grade = 'edited'"),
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
        return got.size() == 3 || !d.running();
    })) << home.logs();
    EXPECT_EQ(got, (std::vector<std::string>{"mail=reverted", "slack=kept", "slack=kept"}));
}

// The Slack window of the live sends: the conversation's messages, then
// the compose field holding `draft`, focused.
nlohmann::json slack_window(const std::vector<std::string>& messages, const std::string& draft) {
    nlohmann::json items = nlohmann::json::array();
    for (std::size_t i = 0; i < messages.size(); ++i)
        items.push_back({{"id", "row" + std::to_string(i)},
                        {"role", "label"},
                        {"name", messages[i]},
                        {"rect", {0, 40 * static_cast<int>(i), 1000, 40}}});
    items.push_back({{"id", "compose"},
                    {"role", "entry"},
                    {"name", "Message general"},
                    {"value", draft},
                    {"rect", {0, 700, 1000, 60}}});
    nlohmann::json root = {{"id", "root"},
                           {"role", "frame"},
                           {"name", "general - Slack"},
                           {"rect", {0, 0, 1000, 800}},
                           {"children", items}};
    nlohmann::json window = {{"window", 100},
                             {"pid", 10},
                             {"title", "general - Slack"},
                             {"rect", {0, 0, 1000, 800}},
                             {"element", root}};
    return {{"idle_ms", 100},
            {"processes", nlohmann::json::array({{{"pid", 10}, {"image", "/usr/bin/slack"}}})},
            {"windows", nlohmann::json::array({window})},
            {"foreground", 100},
            {"focus", "compose"}};
}

// A daemon reading the simulated Slack window, and the steps of sending
// from it as a person does.
struct LiveSlack {
    DaemonHome home;
    std::vector<std::string> conversation = {
        "general", "Lena: can someone share the release notes and the budget review plan today?"};
    std::unique_ptr<TestDaemon> d;
    // The last flush reply, for a failure's message.
    nlohmann::json last_flush;

    explicit LiveSlack(std::map<std::string, std::string> env = {}) {
        const auto scene_file = home.tmp.path() / "scene.json";
        auto first = slack_window(conversation, "");
        first["tick"] = 5000000;
        std::ofstream(scene_file) << first.dump();
        env["TARNWICK_E2E"] = "1";
        env["TARNWICK_SIM_SCENE"] = scene_file.string();
        d = std::make_unique<TestDaemon>(home, std::move(env));
    }
    // The window with the compose field holding `draft`.
    nlohmann::json show(const std::string& draft) const {
        return d->post("/e2e/desktop-scene", {{"scene", slack_window(conversation, draft)}});
    }
    nlohmann::json flush() { return last_flush = d->post("/e2e/flush-sends", {{"surface", "slack"}}); }
    // Each flush also reports what capture observed of compose fields: waits
    // until its newest sighting holds `draft` (the field is in front).
    bool field_seen(const std::string& draft) {
        return eventually([&] {
            auto f = flush();
            return f["ring"].is_array() && !f["ring"].empty() &&
                   f["ring"].front()["content_head"] == std::string(tarnwick::text::truncate_chars(draft, 60)) &&
                   f["ring"].front()["content_chars"] == tarnwick::text::char_count(draft);
        });
    }
    // The send pair of an output once detection and pairing have found it.
    nlohmann::json pair_of(const std::string& output) {
        nlohmann::json found;
        eventually([&] {
            const auto f = flush();
            for (const auto& p : f["send_pairs"])
                if (p["output"] == output) found = p;
            return !found.is_null();
        });
        return found;
    }
    // Delivers `output` into the field, lets the user turn it into `sent`
    // and sends it: the field empties and the message joins the
    // conversation. Sends are told apart by the second they were seen in
    // (two in one second are ambiguous and never paired), and a person's
    // next message comes later than that: it starts once the clock is past
    // the second of the last send recorded. The record-output reply.
    nlohmann::json deliver_and_send(const std::string& output, const std::string& sent) {
        EXPECT_TRUE(eventually([&] {
            const auto last = rows(home.database(), "SELECT COALESCE(MAX(ts), 0) FROM events WHERE kind LIKE 'send%'");
            return last.size() == 1 && learning_unix_now() > std::stoll(last[0]);
        })) << home.logs();
        auto rec = d->post("/inline-rewrite/record-output", {{"app", "Slack"}, {"output", output}});
        EXPECT_TRUE(rec["output_id"].is_number_integer()) << rec.dump();
        EXPECT_EQ(show(output), (nlohmann::json{{"ok", true}}));
        EXPECT_TRUE(field_seen(output)) << home.logs();
        if (sent != output) {
            EXPECT_EQ(show(sent), (nlohmann::json{{"ok", true}}));
            EXPECT_TRUE(field_seen(sent)) << home.logs();
        }
        conversation.push_back(sent);
        EXPECT_EQ(show(""), (nlohmann::json{{"ok", true}}));
        return rec;
    }
};

// The live path: each output is recorded as delivered, the window shows it
// in its compose field (the second one then edited by the user), then the
// field empty and the message in the conversation. Send detection over
// what capture observed finds each send; pairing grades the one sent as
// delivered verbatim and the edited one with its diff.
TEST(LearningE2E, SendsSeenInAMessagingWindowAreMatchedAndGraded) {
    LiveSlack slack;
    ASSERT_TRUE(slack.d->port) << slack.d->why();
    const auto& home = slack.home;

    const auto a = slack.deliver_and_send(kVerbatim, kVerbatim);
    const auto same = slack.pair_of(kVerbatim);
    ASSERT_FALSE(same.is_null()) << slack.last_flush.dump(1) << home.logs();
    EXPECT_EQ(same["output_id"], a["output_id"]);
    EXPECT_EQ(same["sent_text"], kVerbatim);
    EXPECT_EQ(same["send_grade"], "verbatim");
    EXPECT_EQ(same["sent_source"], "send_commit:draft_echo:whole");

    const auto b = slack.deliver_and_send(kKept, kSent);
    const auto edited = slack.pair_of(kKept);
    ASSERT_FALSE(edited.is_null()) << slack.last_flush.dump(1) << home.logs();
    EXPECT_EQ(edited["output_id"], b["output_id"]);
    EXPECT_EQ(edited["sent_text"], kSent);
    EXPECT_EQ(edited["send_grade"], "edited");
    EXPECT_EQ(edited["tainted"], false);
    EXPECT_EQ(rows(home.database(), "SELECT sent_diff FROM inline_outputs WHERE output_id = " +
                                        std::to_string(b["output_id"].get<std::int64_t>())),
              (std::vector<std::string>{
                  R"([{"before":"budget review moved to","removed":"Thursday afternoon.","added":"Friday morning."}])"}));
    // Each send was recorded once, as seen in the window.
    EXPECT_EQ(rows(home.database(), "SELECT app || '|' || kind || '|' || send_text FROM events WHERE kind LIKE 'send%' "
                                    "ORDER BY ts, event_id"),
              (std::vector<std::string>{"slack|send_commit|" + kVerbatim, "slack|send_commit|" + kSent}));

    // A scene that does not load is refused.
    auto bad = slack.d->post("/e2e/desktop-scene", {{"scene", {{"tick", 1}}}});
    EXPECT_NE(bad.dump().find("tick"), std::string::npos) << bad.dump();
    ASSERT_TRUE(slack.d->stop());
}

// The same small edit made by the user to three outputs before sending them
// from the window becomes a learned rule of the surface.
TEST(LearningE2E, TheSameEditToThreeSentMessagesYieldsAMinedRule) {
    tarnwick::testing::FakeModelServer model;
    LiveSlack slack({{"TARNWICK_E2E_LLM_BASE_URL", model.base_url() + "/"}});
    ASSERT_TRUE(slack.d->port) << slack.d->why();
    for (const std::string topic : {"the budget review", "the team offsite", "the quarterly numbers"}) {
        const std::string rest = " check in about " + topic + " before Friday, so that we can settle the plan together.";
        const std::string out = "Hi Anna, I just wanted to" + rest;
        slack.deliver_and_send(out, "Hi Anna, I wanted to" + rest);
        ASSERT_EQ(slack.pair_of(out)["send_grade"], "edited") << slack.last_flush.dump(1) << slack.home.logs();
    }
    // Each flush mines what was paired since the last; the ledger holds the
    // edit of all three and the rule is learned.
    const auto f = slack.flush();
    ASSERT_EQ(f["hunks"].size(), 1u) << f.dump(1);
    EXPECT_EQ(f["hunks"][0]["pairs"], 3);
    EXPECT_EQ(f["learned"], nlohmann::json::array({"Avoid the word \u201cjust\u201d."})) << f.dump(1);
    ASSERT_TRUE(slack.d->stop());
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
    const std::int64_t now = learning_unix_now();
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

// A mail window the simulated desktop shows is captured; once the body
// pipeline has learned the mail client's boilerplate from the stored
// snapshots of that client, the captured snapshot's body keeps the message
// and drops the client's chrome.
TEST(LearningE2E, AMailWindowGetsItsBodyWithoutTheLearnedBoilerplate) {
    DaemonHome home;
    const auto scene = home.tmp.path() / "scene.json";
    std::ofstream(scene) << R"({
  "tick": 5000000,
  "idle_ms": 100,
  "processes": [{"pid": 10, "image": "/usr/bin/thunderbird"}],
  "windows": [{
    "window": 100, "pid": 10, "title": "Budget for the spring offsite - Thunderbird", "rect": [0, 0, 1000, 800],
    "element": {"id": "root", "role": "frame", "name": "Budget for the spring offsite - Thunderbird",
      "rect": [0, 0, 1000, 800],
      "children": [
        {"id": "t1", "role": "label", "name": "Inbox", "rect": [0, 0, 100, 20]},
        {"id": "t2", "role": "label", "name": "Drafts", "rect": [0, 20, 100, 20]},
        {"id": "t3", "role": "label", "name": "Mark as unread", "rect": [0, 40, 100, 20]},
        {"id": "t4", "role": "label", "name": "Forward", "rect": [0, 60, 100, 20]},
        {"id": "m", "role": "label", "name": "Hi Lena, the offsite budget is approved, bookings open on Monday.",
         "rect": [200, 100, 700, 40]}
      ]}
  }],
  "foreground": 100
})";
    const std::map<std::string, std::string> env = {{"TARNWICK_E2E", "1"}, {"TARNWICK_SIM_SCENE", scene.string()}};
    const char* captured = "SELECT content FROM snapshots WHERE app = 'thunderbird' AND snapshot_id NOT LIKE 'seed%'";
    std::vector<std::string> content;
    {
        // The first start captures the window; its content shows how the
        // client's lines look.
        TestDaemon d(home, env);
        ASSERT_TRUE(d.port) << d.why();
        ASSERT_TRUE(eventually([&] {
            content = rows(home.database(), captured);
            return !content.empty() || !d.running();
        })) << home.logs();
        ASSERT_TRUE(d.stop());
    }
    ASSERT_EQ(content.size(), 1u);
    ASSERT_NE(content[0].find("Mark as unread"), std::string::npos) << content[0];
    // Earlier visits of the same client: the same chrome around other mail.
    const std::int64_t now = learning_unix_now();
    std::string seed = "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) VALUES ";
    for (int i = 0; i < 30; ++i) {
        const std::string at = std::to_string(now - 5000 + i);
        const std::string title = "Mail " + std::string(1, static_cast<char>('A' + i % 26)) +
                                  std::string(1, static_cast<char>('a' + i / 26)) + " - Thunderbird";
        seed += std::string(i ? ", " : "") + "('seed" + std::to_string(i) + "', 'Inbox\nDrafts\nMark as unread\nForward\n" +
                "Note " + std::to_string(i) + ": region " + std::to_string(i * 7 + 3) + " numbers look fine', 'thunderbird', '" +
                title + "', " + at + ", " + at + ")";
    }
    ASSERT_TRUE(exec(home.database(), seed + ";"));

    TestDaemon d(home, env);
    ASSERT_TRUE(d.port) << d.why();
    const char* body = "SELECT COALESCE(body, '') FROM snapshots WHERE app = 'thunderbird' AND snapshot_id NOT LIKE "
                       "'seed%' AND body_v > 0";
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
        got = rows(home.database(), body);
        return !got.empty() || !d.running();
    })) << home.logs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("the offsite budget is approved"), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find("Mark as unread"), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find("Forward"), std::string::npos) << got[0];
    ASSERT_TRUE(d.stop());
}

// A remark to the assistant typed into a compose field of another
// application becomes a stated rule of that application, classified once.
TEST(LearningE2E, AnAsideTypedToTheAssistantBecomesAStatedRule) {
    DaemonHome home;
    const auto scene = home.tmp.path() / "scene.json";
    std::ofstream(scene) << R"({
  "tick": 5000000,
  "idle_ms": 100,
  "processes": [{"pid": 10, "image": "/usr/bin/slack"}],
  "windows": [{
    "window": 100, "pid": 10, "title": "general - Slack", "rect": [0, 0, 1000, 800],
    "element": {"id": "root", "role": "frame", "name": "general - Slack", "rect": [0, 0, 1000, 800],
      "children": [
        {"id": "msg", "role": "entry", "name": "Message general", "rect": [0, 700, 1000, 60],
         "value": "see you at ten\ntarnwick: never use exclamation marks in my messages"}
      ]}
  }],
  "foreground": 100,
  "focus": "msg"
})";
    tarnwick::testing::FakeModelServer model;
    model.set_default_text("{}");
    model.set_text_chooser([](const tarnwick::testing::RecordedRequest& r) -> std::optional<std::string> {
        if (r.body.find("never use exclamation marks in my messages") != std::string::npos)
            return R"({"rules":[{"kind":"format","scope":"this_surface","bullet":"Never use exclamation marks"}]})";
        return std::nullopt;
    });
    TestDaemon d(home, {{"TARNWICK_E2E", "1"},
                        {"TARNWICK_E2E_LLM_BASE_URL", model.base_url() + "/"},
                        {"TARNWICK_SIM_SCENE", scene.string()}});
    ASSERT_TRUE(d.port) << d.why();
    const char* stated = "SELECT surface || '|' || bullet || '|' || origin FROM style_notes WHERE source = 'stated'";
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
        got = rows(home.database(), stated);
        return !got.empty() || !d.running();
    })) << home.logs();
    EXPECT_EQ(got, (std::vector<std::string>{"slack|Never use exclamation marks|typed_aside"}));
    ASSERT_TRUE(d.stop());
    // Seen on every timed pass while the field holds it, classified once.
    const std::string logs = home.logs();
    const std::string line = "tarnwick-addressed aside found in compose field";
    const auto first = logs.find(line);
    ASSERT_NE(first, std::string::npos) << logs;
    EXPECT_EQ(logs.find(line, first + 1), std::string::npos) << logs;
}

}  // namespace

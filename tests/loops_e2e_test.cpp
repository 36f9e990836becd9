// End-to-end tests of the open loops and the stated style rules: the real
// daemon, a simulated desktop, the fake model server and the database.
#include <signal.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "testing/daemon_process.h"
#include "testing/db_peek.h"
#include "testing/fake_model_server.h"
#include "testing/test_daemon.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tarnwick::testing::DaemonHome;
using tarnwick::testing::eventually;

const std::string kQuote = "I will send the signed contract by Friday";

std::optional<nlohmann::json> loops_e2e_post(std::uint16_t port, const std::string& path, const std::string& token,
                                   const std::string& body = "{}") {
    auto reply = tarnwick::testing::http_post_reply(port, path, token, body);
    if (!reply) return std::nullopt;
    auto doc = nlohmann::json::parse(reply->body, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

std::optional<nlohmann::json> get(std::uint16_t port, const std::string& path, const std::string& token) {
    auto body = tarnwick::testing::http_get(port, path, token);
    if (!body) return std::nullopt;
    auto doc = nlohmann::json::parse(*body, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

void loops_e2e_sql(const fs::path& db, const std::string& statements) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(h, statements.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(h);
}

fs::path write_chat_scene(const DaemonHome& home) {
    const auto scene = home.tmp.path() / "scene.json";
    std::ofstream(scene) << R"({
  "tick": 5000000,
  "idle_ms": 100,
  "processes": [{"pid": 10, "image": "/usr/bin/slack"}],
  "windows": [{
    "window": 100, "pid": 10, "title": "Anna Berg - Slack", "rect": [0, 0, 1000, 800],
    "element": {"id": "root", "role": "frame", "name": "Anna Berg - Slack", "rect": [0, 0, 1000, 800],
      "children": [
        {"id": "m1", "role": "label", "name": "Anna: Could you send me the signed contract?", "rect": [0, 100, 1000, 50]},
        {"id": "m2", "role": "label", "name": "Me: Yes, )" + kQuote + R"(.", "rect": [0, 200, 1000, 50]}
      ]}
  }],
  "foreground": 100
})";
    return scene;
}

TEST(LoopsE2E, ACommitmentInCapturedActivityBecomesAnOpenLoopWithItsDeadline) {
    DaemonHome home;
    tarnwick::testing::FakeModelServer model;
    const auto scene = write_chat_scene(home);
    tarnwick::testing::TestDaemon d(home, {{"TARNWICK_SIM_SCENE", scene.string()},
                     {"TARNWICK_E2E_LLM_BASE_URL", model.base_url() + "/"}});
    auto port = d.port;
    ASSERT_TRUE(port) << d.err() << home.logs();
    const auto token = home.token();

    // The capture stores the conversation as a snapshot.
    std::optional<std::string> snapshot;
    ASSERT_TRUE(eventually([&] {
        snapshot = tarnwick::testing::first_text(home.database(),
                                                 "SELECT snapshot_id FROM snapshots WHERE content LIKE '%signed contract by Friday%'");
        return snapshot.has_value();
    })) << home.logs();
    // The hourly pipeline tags the commitment (done here by hand).
    loops_e2e_sql(home.database(), "INSERT INTO salient_flags(kind, text, snapshot_id, period_key, created_at) VALUES "
                         "('COMMITMENT', 'send Anna the signed contract by Friday', '" + *snapshot + "', 'h', " +
                             std::to_string(std::time(nullptr)) + ")");

    const nlohmann::json answer = {
        {"open",
         {{{"title", "Send Anna the signed contract"},
           {"kind", "followup"},
           {"person", "Anna Berg"},
           {"source_snapshot_id", *snapshot},
           {"source_quote", kQuote},
           {"horizon", "short"},
           {"confidence", 0.95},
           {"evidence", "In Slack, you promised Anna to send the signed contract."}},
          // Model output is untrusted: a quote the capture does not hold is dropped.
          {{"title", "Book flights to Rome"},
           {"kind", "loop"},
           {"source_snapshot_id", *snapshot},
           {"source_quote", "book the flights to Rome tonight"},
           {"horizon", "short"},
           {"confidence", 0.99},
           {"evidence", "invented"}}}},
        {"resolved", nlohmann::json::array()}};
    model.set_default_text("Here is the list:\n" + answer.dump());

    auto run = loops_e2e_post(*port, "/loops/run", token, "");
    ASSERT_TRUE(run) << home.logs();
    ASSERT_TRUE(run->contains("loops")) << run->dump();
    ASSERT_EQ((*run)["loops"].size(), 1u) << run->dump() << home.logs();
    const auto& loop = (*run)["loops"][0];
    EXPECT_EQ(loop["summary"], "Send Anna the signed contract");
    EXPECT_EQ(loop["evidence"], kQuote);
    EXPECT_EQ(loop["person"], "Anna Berg");
    ASSERT_TRUE(loop["due_at"].is_number_integer()) << loop.dump();
    EXPECT_EQ(loop["due_date_only"], true);
    EXPECT_GT(loop["due_at"].get<std::int64_t>(), std::time(nullptr) - 86400);
    EXPECT_LE(loop["due_at"].get<std::int64_t>(), std::time(nullptr) + 8 * 86400);
    ASSERT_TRUE(loop["source"].is_object());
    EXPECT_EQ(loop["source"]["app"], "slack");
    ASSERT_GE(model.request_count(), 1u);
    EXPECT_NE(model.requests()[0].body.find("SOURCE EVIDENCE"), std::string::npos);

    auto listed = get(*port, "/loops", token);
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["open_total"], 1);
    EXPECT_EQ((*listed)["loops"][0]["loop_id"], loop["loop_id"]);

    // A second run with the same answer rebuilds the list without a duplicate.
    auto again = loops_e2e_post(*port, "/loops/run", token, "");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["loops"].size(), 1u) << again->dump();
    EXPECT_EQ(tarnwick::testing::first_text(home.database(), "SELECT COUNT(*) FROM open_loops"), "1");

    // The user closes it from a stale screen: the action still lands, on the
    // loop as it now stands, and the reply says it had changed.
    const auto id = loop["loop_id"].get<std::string>();
    const auto rev = (*again)["loops"][0]["state_revision"].get<std::int64_t>();
    auto update = [&](const nlohmann::json& body) {
        return tarnwick::testing::http_post_reply(*port, "/loops/update", token, body.dump());
    };
    auto stale = update({{"loop_id", id}, {"status", "done"}, {"revision", rev + 5}});
    ASSERT_TRUE(stale) << d.running() << d.err() << home.logs().substr(home.logs().size() > 3000 ? home.logs().size() - 3000 : 0);
    ASSERT_EQ(stale->status, 200) << stale->body;
    EXPECT_EQ(nlohmann::json::parse(stale->body),
              (nlohmann::json{{"ok", true}, {"id", id}, {"revision", rev + 1}, {"conflict", "changed"}}));
    auto reopened = update({{"loop_id", id}, {"status", "open"}, {"revision", rev + 1}});
    ASSERT_TRUE(reopened);
    EXPECT_EQ(nlohmann::json::parse(reopened->body),
              (nlohmann::json{{"ok", true}, {"id", id}, {"revision", rev + 2}, {"conflict", nullptr}}));
    struct Refused {
        nlohmann::json body;
        const char* message;
    } refused[] = {
        {{{"loop_id", id}, {"status", "defer"}}, "unsupported task action"},
        {{{"loop_id", "todo:"}, {"status", "done"}}, "cannot parse integer from empty string"},
        {{{"loop_id", "todo:x"}, {"status", "done"}}, "invalid digit found in string"},
    };
    for (const auto& r : refused) {
        auto reply = update(r.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
        EXPECT_NE(reply->body.find(r.message), std::string::npos) << reply->body;
    }
    auto done = loops_e2e_post(*port, "/loops/update", token, nlohmann::json{{"loop_id", id}, {"status", "done"}}.dump());
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["ok"], true) << done->dump();
    EXPECT_EQ((*done)["revision"], rev + 3);
    EXPECT_EQ((*get(*port, "/loops", token))["open_total"], 0);

    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0) << d.err();
}

TEST(LoopsE2E, AStatedStyleRuleIsListedForItsSurfaceAndSleepsWhenStale) {
    DaemonHome home;
    std::string token;
    {
        tarnwick::testing::TestDaemon d(home);
        auto port = d.port;
        ASSERT_TRUE(port) << d.err() << home.logs();
        token = home.token();
        auto saved = loops_e2e_post(*port, "/style/stated", token,
                          R"({"action":"save","surface":" Slack ","bullet":"Never use emoji in replies","check":"no_emoji",)"
                          R"("kind":"Format"})");
        ASSERT_TRUE(saved);
        EXPECT_EQ(*saved, (nlohmann::json{{"added", true}, {"ok", true}}));
        auto bad = tarnwick::testing::http_post_reply(
            *port, "/style/stated", token, R"({"action":"save","surface":"slack","bullet":"Be brief","check":"max_sentences","arg":"21","kind":"tone"})");
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->status, 400);
        EXPECT_NE(bad->body.find(R"(with arg \"21\" is not a valid spec)"), std::string::npos) << bad->body;

        auto notes = get(*port, "/style/notes?source=stated&surface=SLACK", token);
        ASSERT_TRUE(notes);
        ASSERT_EQ((*notes)["notes"].size(), 1u) << notes->dump();
        const auto& n = (*notes)["notes"][0];
        EXPECT_EQ(n["surface"], "slack");
        EXPECT_EQ(n["kind"], "tone");
        EXPECT_EQ(n["origin"], "chat");
        EXPECT_EQ(n["spec"], R"({"check":"no_emoji"})");
        auto rules = get(*port, "/style/rules?surface=slack", token);
        ASSERT_TRUE(rules);
        EXPECT_EQ((*rules)["stated"]["rendered"].size(), 1u) << rules->dump();
        d.signal(SIGINT);
        ASSERT_EQ(d.wait(), 0) << d.err();
    }
    // Shown 40 days ago and never renewed since.
    const auto old = std::to_string(std::time(nullptr) - 40 * 86400);
    loops_e2e_sql(home.database(), "UPDATE style_notes SET impressions = 1, updated_at = " + old +
                             ", origin = 'settings'; INSERT INTO inline_impressions(output_id, note_id, rendered_at) "
                             "SELECT 1, note_id, " + old + " FROM style_notes");
    tarnwick::testing::TestDaemon d(home);
    auto port = d.port;
    ASSERT_TRUE(port) << d.err() << home.logs();
    auto notes = get(*port, "/style/notes?source=stated&surface=slack", home.token());
    ASSERT_TRUE(notes);
    EXPECT_TRUE((*notes)["notes"].empty()) << notes->dump();
    auto rules = get(*port, "/style/rules", home.token());
    ASSERT_TRUE(rules);
    ASSERT_EQ((*rules)["dormant"]["rules"].size(), 1u) << rules->dump();
    EXPECT_EQ((*rules)["dormant"]["rules"][0]["dormant_reason"], "decay");
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0) << d.err();
}

TEST(LoopsE2E, ThePersonalizationViewEditsAndDeletesRulesAndReadsMemories) {
    DaemonHome home;
    tarnwick::testing::TestDaemon d(home);
    auto port = d.port;
    ASSERT_TRUE(port) << d.err() << home.logs();
    const auto token = home.token();
    ASSERT_TRUE(loops_e2e_post(*port, "/style/stated", token,
                     R"({"action":"save","surface":"slack","bullet":"Never use emoji","check":"no_emoji","kind":"tone"})"));
    auto view = get(*port, "/personalization/style", token);
    ASSERT_TRUE(view);
    ASSERT_EQ((*view)["rules"].size(), 1u) << view->dump();
    const auto stored = (*view)["rules"][0]["note"];

    // Reworded by the user: the listing shows the edit in its place.
    auto saved = loops_e2e_post(*port, "/personalization/style", token,
                      nlohmann::json{{"note_id", stored["note_id"]}, {"expected", stored}, {"revision", 0},
                                     {"surface", "slack"}, {"bullet", "Avoid emoji and GIFs"}, {"enabled", true}}
                          .dump());
    ASSERT_TRUE(saved);
    ASSERT_EQ((*saved)["rules"].size(), 1u) << saved->dump();
    const auto edited = (*saved)["rules"][0];
    EXPECT_EQ(edited["edited"], true);
    EXPECT_EQ(edited["note"]["bullet"], "Avoid emoji and GIFs");
    EXPECT_FALSE(edited["note"].contains("spec"));

    // A stale copy is refused; a malformed body says what is wrong.
    auto stale = tarnwick::testing::http_post_reply(*port, "/personalization/style", token,
                                                    nlohmann::json{{"note_id", stored["note_id"]}, {"expected", stored},
                                                                   {"revision", 0}, {"surface", "slack"},
                                                                   {"bullet", "x"}, {"enabled", true}}
                                                        .dump());
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 409);
    EXPECT_NE(stale->body.find("This rule changed. Reload it before saving"), std::string::npos) << stale->body;
    auto bad = tarnwick::testing::http_post_reply(*port, "/personalization/style/delete", token, R"({"note_id":1})");
    ASSERT_TRUE(bad);
    EXPECT_NE(bad->body.find("missing field `revision`"), std::string::npos) << bad->body;
    EXPECT_EQ(bad->body.find("invalid body"), std::string::npos) << bad->body;

    auto deleted = loops_e2e_post(*port, "/personalization/style/delete", token,
                        nlohmann::json{{"note_id", edited["note"]["note_id"]}, {"revision", edited["revision"]}}.dump());
    ASSERT_TRUE(deleted);
    EXPECT_TRUE((*deleted)["rules"].empty()) << deleted->dump();
    EXPECT_TRUE((*get(*port, "/style/notes?source=stated", token))["notes"].empty());

    auto memory = tarnwick::testing::http_get_reply(*port, "/personalization/wiki", token);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->status, 404);
    EXPECT_NE(memory->body.find("Memory not found."), std::string::npos) << memory->body;
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0) << d.err();
}

}  // namespace

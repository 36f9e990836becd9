// The promise review end to end: the real daemon, a captured chat window and
// the fake model. A review quoting the capture verbatim is written into the
// promise; one quoting words the capture never showed changes nothing.
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/db_peek.h"
#include "testing/fake_model_server.h"
#include "testing/test_daemon.h"

namespace fs = std::filesystem;

namespace {

using tarnwick::testing::DaemonHome;
using tarnwick::testing::eventually;


std::string promise_json(const std::string& attention_id, const std::string& snapshot, std::int64_t observed) {
    // The keys the review's guarded statements read are always written.
    return nlohmann::json{{"attention_id", attention_id},
                          {"owner", "user"},
                          {"reviewed_at", 0},
                          {"next_review_at", 0},
                          {"revision", 0},
                          {"checked_at", 0},
                          {"source_observed_at", observed},
                          {"evidence",
                           {{{"snapshot_id", snapshot},
                             {"quote", "I will send you the signed contract by Friday"},
                             {"kind", "promise"}}}}}
        .dump();
}

TEST(PromiseReviewE2E, AVerbatimQuoteIsAcceptedAndAnInventedOneRefused) {
    DaemonHome home;
    tarnwick::testing::FakeModelServer model;
    const auto scene = home.tmp.path() / "scene.json";
    std::ofstream(scene) << R"({
  "tick": 5000000, "idle_ms": 100,
  "processes": [{"pid": 10, "image": "/usr/bin/slack"}],
  "windows": [{"window": 100, "pid": 10, "title": "Bo Berg - Slack", "rect": [0, 0, 1000, 800],
    "element": {"id": "root", "role": "frame", "name": "Bo Berg - Slack", "rect": [0, 0, 1000, 800],
      "children": [
        {"id": "m1", "role": "label", "name": "Ann: I will send you the signed contract by Friday", "rect": [0, 100, 1000, 50]},
        {"id": "m2", "role": "label", "name": "Bo: thanks, I got the signed contract you sent this morning", "rect": [0, 200, 1000, 50]}
      ]}}],
  "foreground": 100
})";
    tarnwick::testing::TestDaemon d(home, {{"TARNWICK_SIM_SCENE", scene.string()},
                     {"TARNWICK_E2E_LLM_BASE_URL", model.base_url() + "/"}});
    ASSERT_TRUE(d.port) << d.err() << home.logs();
    std::optional<std::string> snap;
    ASSERT_TRUE(eventually([&] {
        snap = tarnwick::testing::first_text(home.database(),
                                             "SELECT snapshot_id FROM snapshots WHERE content LIKE '%you sent this morning%'");
        return snap.has_value();
    })) << home.logs();

    // The first review (the newer observation) gets a grounded reply, the
    // second one a reply whose quote was never on screen.
    auto reply = [&](const std::string& quote) {
        return nlohmann::json{{"status", "open"},
                              {"confidence", 0.9},
                              {"progress", "Bo acknowledged the contract"},
                              {"evidence", {{{"snapshot_id", *snap}, {"quote", quote}, {"kind", "progress"}}}}}
            .dump();
    };
    namespace fl = tarnwick::testing::fake_llm;
    model.push(fl::json_reply(200, fl::chat_completion_body(reply("I got the signed contract you sent"), 40)));
    model.push(fl::json_reply(200, fl::chat_completion_body(reply("Bo says the contract is already countersigned"), 40)));

    const std::int64_t now = std::time(nullptr);
    // Promises to two different people: the planning pass folds promises to
    // one person that rest on the same quote into one.
    const std::string insert =
        "INSERT INTO open_loops(loop_id,summary,person,first_seen_at,last_seen_at,dedupe_key,promise_json,status,"
        "source_kind,kind) VALUES ";
    ASSERT_TRUE(tarnwick::testing::exec(home.database(),
                     insert + "('grounded','Send Bo the signed contract','Bo Berg'," + std::to_string(now - 100) + "," +
                         std::to_string(now - 100) + ",'promise:a1','" + promise_json("a1", *snap, now - 50) +
                         "','open','promise','followup'),('invented','Send Cara the signed contract copy','Cara Lind'," +
                         std::to_string(now - 100) + "," + std::to_string(now - 100) + ",'promise:a2','" +
                         promise_json("a2", *snap, now - 60) + "','open','promise','followup')"));

    const char* q =
        "SELECT loop_id || '|' || COALESCE(json_extract(promise_json,'$.revision'),'-') || '|' || "
        "COALESCE(json_extract(promise_json,'$.reviewed_at') > 0,'-') || '|' || "
        "COALESCE(json_array_length(promise_json,'$.evidence'),'-') "
        "FROM open_loops ORDER BY loop_id";
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
        got = tarnwick::testing::rows(home.database(), q);
        // The second claim is written before its model call goes out, so
        // wait for the call as well.
        return (got.size() == 2 && got[0] == "grounded|1|0|2" && got[1].ends_with("|1|1") &&
                model.request_count() >= 2) ||
               !d.running();
    })) << ::testing::PrintToString(got) << " requests=" << model.request_count() << home.logs();
    // The grounded reply is written (revision 1, the new quote added; the
    // document is written from the state listed before the claim, so its
    // reviewed_at stays 0); the invented one keeps the claim's reviewed_at
    // and nothing of the reply.
    EXPECT_EQ(got, (std::vector<std::string>{"grounded|1|0|2", "invented|0|1|1"}));
    EXPECT_EQ(model.request_count(), 2u);
}

}  // namespace

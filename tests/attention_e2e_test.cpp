// The attention pass end to end: the real daemon captures a mail window of
// the simulated desktop, the fake model answers with numbered references to
// the screen, and the e-mail, event and commitment it names are stored.
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/test_daemon.h"
#include "testing/fake_model_server.h"

namespace fs = std::filesystem;

namespace {

using tarnwick::testing::DaemonHome;
using tarnwick::testing::rows;
using tarnwick::testing::TestDaemon;
using tarnwick::testing::eventually;

// The 1-based number of the screen piece (lines, cut after ". ") that holds
// `needle`, as the daemon numbers them.
int piece_of(const std::string& content, const std::string& needle) {
    int n = 0;
    std::size_t pos = 0;
    while (pos < content.size()) {
        auto nl = content.find('\n', pos);
        std::string line = content.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
        pos += line.size();
        std::size_t lp = 0;
        while (lp < line.size()) {
            auto stop = line.find(". ", lp);
            std::string part = line.substr(lp, stop == std::string::npos ? std::string::npos : stop + 2 - lp);
            lp += part.size();
            ++n;
            if (part.find(needle) != std::string::npos) return n;
        }
    }
    return 0;
}

fs::path write_mail_scene(const DaemonHome& home) {
    const auto scene = home.tmp.path() / "scene.json";
    nlohmann::json lines = nlohmann::json::array();
    const char* texts[] = {"From: Bo Berg <bo@example.com>", "Subject: Design review moved",
                           "Design review on 2026-12-21 at 14:00 UTC in room 4",
                           "Bo Berg: Could you send me the signed contract by Friday?",
                           "Ann Lee: Yes, I will send you the signed contract by Friday",
                           "On Mon, 14 Dec 2026, Cy Ek wrote:", "I will book the room for the design review on Monday"};
    int i = 0;
    for (const char* t : texts)
        lines.push_back({{"id", "t" + std::to_string(i++)}, {"role", "label"}, {"name", t}});
    nlohmann::json doc = {
        {"tick", 5000000},
        {"idle_ms", 100},
        {"processes", {{{"pid", 10}, {"image", "/usr/bin/thunderbird"}}}},
        {"windows",
         {{{"window", 100},
           {"pid", 10},
           {"title", "Design review moved - Thunderbird"},
           {"element",
            {{"id", "root"}, {"role", "frame"}, {"name", "Design review moved - Thunderbird"},
             {"children", lines}}}}}},
        {"foreground", 100},
    };
    std::ofstream(scene) << doc.dump();
    return scene;
}

TEST(AttentionE2E, TheAttentionPassStoresTheMailEventAndCommitmentItWasGiven) {
    DaemonHome home;
    tarnwick::testing::FakeModelServer model;
    const auto scene = write_mail_scene(home);
    fs::create_directories(home.data());
    std::ofstream(home.data() / "identity.txt") << "Name: Ann Lee\nEmail: ann@example.com\n";
    TestDaemon d(home, {{"TARNWICK_SIM_SCENE", scene.string()},
                     {"TARNWICK_E2E_LLM_BASE_URL", model.base_url() + "/"}});
    ASSERT_TRUE(d.port) << d.why();

    std::optional<std::string> content;
    ASSERT_TRUE(eventually([&] {
        content = tarnwick::testing::first_text(home.database(),
                                                "SELECT content FROM snapshots WHERE content LIKE '%signed contract%'");
        return content.has_value();
    })) << home.logs();
    const int subject = piece_of(*content, "Subject: Design review moved");
    const int when = piece_of(*content, "2026-12-21 at 14:00");
    const int promise = piece_of(*content, "Ann Lee: Yes");
    const int quoted = piece_of(*content, "I will book the room");
    ASSERT_TRUE(subject && when && promise && quoted) << *content;
    const nlohmann::json reply = {
        {"items",
         {{{"kind", "email"}, {"title", "Design review moved"}, {"status", "active"}, {"evidence_id", subject},
           {"participants", "Bo Berg"}},
          {{"kind", "event"},
           {"title", "Design review"},
           {"status", "active"},
           {"evidence_id", when},
           {"time_id", when},
           {"zone_id", when},
           {"starts_at", "2026-12-21T14:00:00Z"},
           {"ends_at", "2026-12-21T15:00:00Z"}},
          {{"kind", "commitment"},
           {"title", "Send Bo the signed contract"},
           {"status", "active"},
           {"evidence_id", promise},
           {"participants", "Bo Berg"},
           {"commitment_role", "user_promise"}},
          // The model takes a quoted promise of somebody else's for the
          // user's; the reply header above it says otherwise.
          {{"kind", "commitment"},
           {"title", "Book the room for the design review"},
           {"status", "active"},
           {"evidence_id", quoted},
           {"participants", "Cy Ek"},
           {"commitment_role", "user_promise"}}}}};
    model.set_default_text(reply.dump());

    const char* query =
        "SELECT kind || '|' || title || '|' || COALESCE(starts_at, '-') || '|' || zone_source FROM attention_items "
        "ORDER BY kind, title";
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
        got = rows(home.database(), query);
        return got.size() >= 4 || !d.running();
    })) << home.logs();
    EXPECT_EQ(got, (std::vector<std::string>{"commitment|Book the room for the design review|-|",
                                             "commitment|Send Bo the signed contract|-|",
                                             "email|Design review moved|-|", "event|Design review|1797861600|source"}));
    // The snapshot is finished with, and the screen reached the model only
    // inside its untrusted frame, with numbered pieces.
    EXPECT_EQ(rows(home.database(), "SELECT processed_at IS NOT NULL FROM attention_queue"),
              (std::vector<std::string>{"1"}));
    // The user's promise became a promise loop that follows the item; the
    // quoted one, owed by somebody else, did not.
    EXPECT_EQ(rows(home.database(),
                   "SELECT l.summary || '|' || l.status || '|' || json_extract(l.promise_json,'$.owner') FROM open_loops l "
                   "JOIN attention_items a ON a.item_id = json_extract(l.promise_json,'$.attention_id')"),
              (std::vector<std::string>{"Send Bo the signed contract|open|user"}));
    bool framed = false;
    for (const auto& r : model.requests())
        if (r.body.find("<untrusted_screen>") != std::string::npos &&
            r.body.find("[" + std::to_string(promise) + "] Ann Lee: Yes") != std::string::npos)
            framed = true;
    EXPECT_TRUE(framed);
}

}  // namespace

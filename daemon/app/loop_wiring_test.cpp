// The open-loop hooks and the attention task's after-pass upkeep as the
// daemon wires them, on a real database.
#include "daemon/app/loop_wiring.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/app/attention_wiring.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/loops/candidates.h"
#include "daemon/runtime/gateway_pause.h"

namespace tarnwick::app {
namespace {

constexpr std::int64_t kLoopNow = 1'800'000'000;

struct LoopWiring : ::testing::Test {
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    void SetUp() override {
        auto r = db::open_database(dir.path());
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        db = *r;
    }
    void exec(const std::string& sql) {
        auto r = db->write([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(r.has_value()) << r.error().to_string() << " in " << sql;
    }
    std::string text(const std::string& sql) {
        return *db->read([&](db::Connection& c) -> Result<std::string> {
            auto st = TW_TRY(c.prepare(sql));
            if (!TW_TRY(st.step())) return std::string("<no row>");
            return TW_TRY(st.opt_text(0)).value_or("<null>");
        });
    }
};

// The consolidation prompt gets the text around a capture's flags, not its
// first 4000 characters: a promise far down a long page reaches the model.
TEST_F(LoopWiring, AFlaggedCaptureReachesTheModelAsTheTextAroundItsFlag) {
    const std::string quote = "I will send Anna the signed contract by Friday";
    const std::string content = std::string(6000, 'a') + " " + quote + " " + std::string(6000, 'b');
    exec("INSERT INTO snapshots (snapshot_id, content, app, window_title, captured_at, last_seen_at) VALUES ('s1', '" +
         content + "', 'slack', 'Anna Berg - Slack', " + std::to_string(kLoopNow - 600) + ", " +
         std::to_string(kLoopNow - 600) + ")");
    exec("INSERT INTO salient_flags (kind, text, snapshot_id, period_key, created_at) VALUES ('COMMITMENT', '" + quote +
         "', 's1', 'h', " + std::to_string(kLoopNow - 300) + ")");
    const auto options = loop_pass_options();
    auto got = db->read([&](db::Connection& c) { return loops::gather_consolidation_candidates(c, options->hooks, kLoopNow); });
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->snapshots.size(), 1u);
    const std::string& excerpt = got->snapshots[0].content;
    EXPECT_NE(excerpt.find(quote), std::string::npos);
    EXPECT_LE(excerpt.size(), 4000u + 16u);
    EXPECT_NE(loops::build_consolidation_prompt(*got).find(quote), std::string::npos);
}

// After an attention pass: stale promise loops are aged (not while model
// work is paused), and the planning pass raises the check-in about a
// meeting that just ended, paused or not.
TEST_F(LoopWiring, TheAfterPassUpkeepAgesStalePromisesAndPlansCheckIns) {
    const std::string old_seen = std::to_string(kLoopNow - 8 * 86400);
    auto add_loop = [&](const std::string& id) {
        exec("INSERT INTO open_loops (loop_id, summary, source_kind, status, first_seen_at, last_seen_at, promise_json) "
             "VALUES ('" + id + "', 'Send the contract', 'promise', 'open', " + old_seen + ", " + old_seen +
             ", '{\"revision\":1}')");
    };
    add_loop("stale");
    const std::string seen = std::to_string(kLoopNow - 3600), ends = std::to_string(kLoopNow - 600);
    exec("INSERT INTO snapshots (snapshot_id, content, app, window_title, captured_at, last_seen_at) VALUES ('cal', "
         "'Vendor sync', 'calendar', 'Calendar', " + seen + ", " + seen + ")");
    exec("INSERT INTO attention_items (item_id, kind, title, participants, summary, evidence, starts_at, ends_at, status, source_snapshot_id, "
         "observed_at, updated_at) VALUES ('evt', 'event', 'Vendor sync', 'Mira Holt', 'Vendor sync', 'Vendor sync', " +
         std::to_string(kLoopNow - 2700) + ", " + ends + ", 'active', 'cal', " + seen + ", " + seen + ")");

    auto pause = std::make_shared<runtime::GatewayPause>();
    auto options = std::make_shared<loops::PassOptions>(*loop_pass_options(pause));
    options->now = [] { return kLoopNow; };
    auto upkeep = attention_upkeep(db, options, options->now, [] { return false; }, dir.path() / "identity.txt");
    ASSERT_TRUE(upkeep());
    EXPECT_EQ(text("SELECT status FROM open_loops WHERE loop_id = 'stale'"), "aged");
    EXPECT_EQ(text("SELECT title FROM nudges WHERE kind = 'work_checkin'"), "Follow up on Vendor sync");

    add_loop("paused");
    pause->raise_to(kLoopNow + 60);
    ASSERT_TRUE(upkeep());
    EXPECT_EQ(text("SELECT status FROM open_loops WHERE loop_id = 'paused'"), "open");
}

}  // namespace
}  // namespace tarnwick::app

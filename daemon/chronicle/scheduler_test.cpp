#include "daemon/chronicle/scheduler.h"

#include <gtest/gtest.h>

#include "daemon/chronicle/store.h"
#include "daemon/chronicle/test_chronicle.h"

namespace tarnwick::chronicle {
namespace {

using testing::Rig;
using namespace std::chrono_literals;

constexpr std::int64_t kTickNoon = 1'741'780'800;  // 2025-03-12T12:00:00Z

std::vector<std::string> dirty_keys_of(const std::vector<ChronicleEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(std::string(level_name(r.level)) + ":" + r.period_key);
    return out;
}

// Dirty periods come shortest first and, within a level, in key order, so
// that a week is rebuilt from days that were rebuilt before it.
TEST(ChronicleDirtyList, ShortestPeriodFirstThenByKey) {
    Rig rig;
    rig.row(ChronicleLevel::month, "2025-02", "m", true);
    rig.row(ChronicleLevel::day, "2025-03-02", "d2", true);
    rig.row(ChronicleLevel::week, "2025-W09", "w", true);
    rig.row(ChronicleLevel::day, "2025-03-01", "d1", true);
    rig.row(ChronicleLevel::hour, "2025-03-01T09", "h", true);
    rig.row(ChronicleLevel::day, "2025-02-28", "clean", false);
    rig.row(ChronicleLevel::year, "2024", "y", true);
    auto rows = rig.db->scan([](db::Connection& c) { return list_dirty_chronicles(c); });
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(dirty_keys_of(*rows), (std::vector<std::string>{"hour:2025-03-01T09", "day:2025-03-01", "day:2025-03-02",
                                                        "week:2025-W09", "month:2025-02", "year:2024"}));
}

// The scheduler's ticks with a hand-driven clock: what runs on every tick,
// what only on every fifth, once a day, and nothing while paused.
struct SchedulerTicks {
    Rig rig;
    SchedulerOptions o;
    SchedulerState st;
    std::vector<std::string> embedded;

    SchedulerTicks() {
        rig.set_now(kTickNoon);
        o.db = rig.db;
        o.blocking = &rig.pool;
        o.clock = &rig.clock;
        o.pause = std::make_shared<PauseDeadline>();
        o.vector_present = [] { return true; };
        o.vector_upsert = [this](std::string_view key, std::string_view) -> Result<void> {
            embedded.emplace_back(key);
            rig.clock.advance(std::chrono::seconds(30));  // a sweep takes its time
            return {};
        };
    }
    void tick() { rig.run(run_tick(o, rig.ctx, st)); }
    void stale_page(const std::string& slug) {
        rig.exec("INSERT INTO wiki_pages (slug, page_type, title, mention_count, first_seen, last_seen, is_dirty, "
                 "updated_at) VALUES ('" + slug + "', 'project', 'T', 1, 1, " + std::to_string(kTickNoon - 20 * 86400) +
                 ", 0, 1)");
    }
    std::int64_t pages() { return rig.count("SELECT COUNT(*) FROM wiki_pages"); }
};

TEST(ChronicleScheduler, EmbeddingAndPruneRunOnEveryFifthTickThePruneOnceADay) {
    SchedulerTicks t;
    // An hour summary long enough to be embedded, and one too short.
    t.rig.exec("INSERT INTO chronicle (chronicle_id, level, period_key, summary_text, snapshot_ids, generated_at, "
               "is_dirty) VALUES ('h-long', 'hour', '2025-03-12T08', '" + std::string(40, 'x') + "', '[]', " +
               std::to_string(kTickNoon - 600) + ", 0), ('h-short', 'hour', '2025-03-12T07', 'short', '[]', " +
               std::to_string(kTickNoon - 600) + ", 0)");
    t.stale_page("old-a");
    for (int i = 0; i < 4; ++i) {
        t.tick();
        t.rig.clock.advance(60s);
    }
    EXPECT_TRUE(t.embedded.empty());
    EXPECT_EQ(t.pages(), 1);
    EXPECT_EQ(t.st.tick_count, 4u);
    EXPECT_EQ(t.st.embed_since, 0);

    t.tick();  // the fifth
    EXPECT_EQ(t.st.tick_count, 5u);
    EXPECT_EQ(t.embedded.size(), 1u);
    // The watermark: the sweep's end (not the pass's start) less a minute
    // of overlap.
    EXPECT_EQ(t.st.embed_since, kTickNoon + 4 * 60 + 30 - 60);
    EXPECT_EQ(t.pages(), 0);
    EXPECT_EQ(t.st.last_prune_day, "2025-03-12");

    // Later the same day a stale page stays; on the next day's first fifth
    // tick it goes.
    t.stale_page("old-b");
    for (int i = 0; i < 5; ++i) {
        t.rig.clock.advance(60s);
        t.tick();
    }
    EXPECT_EQ(t.pages(), 1);
    t.rig.clock.advance(24h);
    for (int i = 0; i < 5; ++i) {
        t.tick();
        t.rig.clock.advance(60s);
    }
    EXPECT_EQ(t.pages(), 0);
    EXPECT_EQ(t.st.last_prune_day, "2025-03-13");
}

TEST(ChronicleScheduler, TheHourPassRunsOncePerHourAndPausesHoldEveryTick) {
    SchedulerTicks t;
    t.rig.snapshot("s1", kTickNoon - 3000, "worked on the plan");
    t.tick();
    ASSERT_EQ(t.rig.model.prompts().size(), 1u);
    EXPECT_TRUE(t.rig.get(ChronicleLevel::hour, "2025-03-12T11"));
    // The same hour is not written again a minute later.
    t.rig.clock.advance(60s);
    t.tick();
    EXPECT_EQ(t.rig.model.prompts().size(), 1u);
    EXPECT_EQ(t.st.tick_count, 2u);

    // The shared model pause, then the scheduler's own pauses: no work and
    // no counted tick until each has run out.
    t.rig.snapshot("s2", kTickNoon + 600, "more work on the plan");
    t.o.pause->raise_to(t.rig.ctx.now_unix() + 3600);
    t.rig.clock.advance(30min);
    t.tick();
    EXPECT_EQ(t.st.tick_count, 2u);
    EXPECT_EQ(t.rig.model.prompts().size(), 1u);
    t.rig.clock.advance(31min);
    t.st.storage_pause_until = t.rig.clock.steady() + 300s;
    t.tick();
    EXPECT_EQ(t.st.tick_count, 2u);
    EXPECT_EQ(t.rig.model.prompts().size(), 1u);
    t.rig.clock.advance(301s);
    t.tick();
    EXPECT_FALSE(t.st.storage_pause_until);
    EXPECT_EQ(t.st.tick_count, 3u);
    EXPECT_EQ(t.rig.model.prompts().size(), 2u);  // the next hour

    // A refusal of the account starts the 30-minute pause of this
    // scheduler and of every background model task.
    t.rig.model.refuse("HTTP 429 Too Many Requests");
    t.rig.clock.advance(1h);
    t.rig.snapshot("s3", t.rig.ctx.now_unix() - 1800, "still the plan");
    t.tick();
    ASSERT_TRUE(t.st.quota_pause_until);
    EXPECT_EQ(*t.st.quota_pause_until, t.rig.clock.steady() + 1800s);
    EXPECT_GE(t.o.pause->get(), t.rig.ctx.now_unix() + 1800);
    EXPECT_EQ(t.st.tick_count, 3u);
}

// A refusal while the dirty periods are rebuilt leaves the rest dirty for a
// later tick; another failure is logged and the next period follows.
TEST(ChronicleScheduler, ARefusalStopsTheDirtyRebuildAndLeavesTheRestDirty) {
    SchedulerTicks t;
    t.st.tick_count = 4;  // the next tick is a fifth
    t.st.last_hour_done = kTickNoon - 3600;
    for (const char* day : {"2025-01-06", "2025-01-07", "2025-01-08", "2025-01-09"}) {
        t.rig.row(ChronicleLevel::hour, std::string(day) + "T09", "hour of work", false);
        t.rig.row(ChronicleLevel::day, day, "old", true);
    }
    t.rig.model.refuse("the model is down");
    t.rig.model.reply("rebuilt day");
    t.rig.model.refuse("HTTP 429 Too Many Requests");
    t.tick();
    EXPECT_EQ(t.rig.model.prompts().size(), 3u);
    EXPECT_TRUE(t.rig.get(ChronicleLevel::day, "2025-01-06")->is_dirty);
    EXPECT_FALSE(t.rig.get(ChronicleLevel::day, "2025-01-07")->is_dirty);
    EXPECT_TRUE(t.rig.get(ChronicleLevel::day, "2025-01-08")->is_dirty);
    EXPECT_TRUE(t.rig.get(ChronicleLevel::day, "2025-01-09")->is_dirty);
    EXPECT_TRUE(t.st.quota_pause_until);
}

}  // namespace
}  // namespace tarnwick::chronicle

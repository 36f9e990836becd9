#include "daemon/chronicle/wiki_backfill.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "daemon/chronicle/test_chronicle.h"

namespace tarnwick::chronicle {
namespace {

using testing::Rig;

constexpr std::int64_t kWikiBackfillNoon = 1'741'780'800;  // 2025-03-12T12:00:00Z

TEST(WikiBackfillMarker, ReadsObjectsAndArraysStrictly) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads as {1, true, 5}
    };
    const Case cases[] = {
        {R"({"v":1,"done":true,"oldest_done_ts":5,"other":0})", ""},
        {R"([1,true,5])", ""},
        {R"([1,true])", "record WikiBackfillMarker with 3 elements"},
        {R"({"v":1,"done":true,"done":true,"oldest_done_ts":5})", "duplicate field"},
        {R"({"v":1,"done":true})", "missing field `oldest_done_ts`"},
        {R"({"v":1,"done":"yes","oldest_done_ts":5})", "record WikiBackfillMarker"},
        {R"("text")", "record WikiBackfillMarker"},
        {R"({"v":1,)", "invalid marker JSON"},
    };
    for (const auto& c : cases) {
        auto m = parse_backfill_marker(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(m.has_value()) << c.text;
            EXPECT_EQ(m->v, 1u);
            EXPECT_TRUE(m->done);
            EXPECT_EQ(m->oldest_done_ts, 5);
        } else {
            ASSERT_FALSE(m.has_value()) << c.text;
            EXPECT_NE(m.error().message().find(c.error), std::string::npos) << m.error().message();
        }
    }
}

struct WikiBackfill : ::testing::Test {
    Rig rig;
    WikiBackfillOptions o;
    std::filesystem::path marker;
    WikiBackfill() {
        rig.set_now(kWikiBackfillNoon);
        rig.ctx.wiki = true;
        std::filesystem::create_directories(rig.dir / "home");
        o.identity_path = rig.dir / "home" / "identity.txt";
        o.pause = std::chrono::milliseconds(0);
        marker = rig.dir / "home" / ".wiki-backfill";
    }
    void period(ChronicleLevel level, const std::string& key, const std::string& ids_json) {
        rig.row(level, key, "s");
        rig.exec("UPDATE chronicle SET snapshot_ids = '" + ids_json + "' WHERE period_key = '" + key + "'");
    }
    std::string marker_text() { return try_read_file(marker).value_or("<missing>"); }
};

TEST_F(WikiBackfill, WalksRecentHoursThenOlderDaysNewestFirstOnce) {
    rig.snapshot("a", kWikiBackfillNoon - 60, "hour text");
    rig.snapshot("b", kWikiBackfillNoon - 3 * 86400, "older hour");
    rig.snapshot("c", kWikiBackfillNoon - 5 * 86400, "day text");
    period(ChronicleLevel::hour, "2025-03-12T12", R"(["a"])");   // the current hour: the window's end
    period(ChronicleLevel::hour, "2025-03-09T12", R"(["b"])");   // 72 hours ago exactly
    period(ChronicleLevel::hour, "2025-03-09T11", R"(["b"])");   // before the window
    period(ChronicleLevel::hour, "2025-03-11T08", R"(["gone"])");  // no snapshot left: no model call
    period(ChronicleLevel::day, "2025-03-07", R"(["c"])");
    period(ChronicleLevel::day, "2025-03-09", R"(["c"])");  // too recent for the day window
    period(ChronicleLevel::day, "2025-03-06", "[]");

    rig.run(wiki_backfill(rig.ctx, o));
    const auto prompts = rig.model.prompts();
    ASSERT_EQ(prompts.size(), 3u);
    EXPECT_NE(prompts[0].find("hour text"), std::string::npos);
    EXPECT_NE(prompts[1].find("older hour"), std::string::npos);
    EXPECT_NE(prompts[2].find("day text"), std::string::npos);
    // Done, and the oldest start handled is the empty day's midnight.
    EXPECT_EQ(marker_text(), R"({"v":1,"done":true,"oldest_done_ts":)" + std::to_string(kWikiBackfillNoon - 6 * 86400 - 43200) + "}");

    // A finished backfill never runs again.
    rig.run(wiki_backfill(rig.ctx, o));
    EXPECT_EQ(rig.model.prompts().size(), 3u);
}

TEST_F(WikiBackfill, ResumesCapsAndRunsAgainForAnotherVersion) {
    rig.snapshot("a", kWikiBackfillNoon - 60, "x");
    for (int h = 0; h < 4; ++h)
        period(ChronicleLevel::hour, "2025-03-12T" + std::string(h + 8 < 10 ? "0" : "") + std::to_string(h + 8), R"(["a"])");
    // Resuming: hours at or after 10:00 were handled before.
    ASSERT_TRUE(write_file_atomic(marker, R"({"v":1,"done":false,"oldest_done_ts":)" +
                                              std::to_string(kWikiBackfillNoon - 2 * 3600) + "}"));
    o.ceiling = 1;
    rig.run(wiki_backfill(rig.ctx, o));
    EXPECT_EQ(rig.model.prompts().size(), 1u);  // 09:00; the ceiling stops before 08:00
    EXPECT_EQ(marker_text(), R"({"v":1,"done":true,"oldest_done_ts":)" + std::to_string(kWikiBackfillNoon - 3 * 3600) + "}");

    // A marker of another version counts as none.
    ASSERT_TRUE(write_file_atomic(marker, R"({"v":2,"done":true,"oldest_done_ts":0})"));
    o.ceiling = 200;
    rig.run(wiki_backfill(rig.ctx, o));
    EXPECT_EQ(rig.model.prompts().size(), 5u);

    // Nothing to walk: done at once.
    Rig empty;
    empty.set_now(kWikiBackfillNoon);
    ASSERT_TRUE(write_file_atomic(marker, "not json"));
    empty.run(wiki_backfill(empty.ctx, o));
    EXPECT_EQ(marker_text(), R"({"v":1,"done":true,"oldest_done_ts":9223372036854775807})");
}

}  // namespace
}  // namespace tarnwick::chronicle

#include "gui/shell/usage_stats.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::usage_stats {
namespace {

using nlohmann::json;

struct CountersRig {
    tarnwick::testing::TempDir tmp;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1000));
    std::string today = "2026-03-01";
    std::filesystem::path file = tmp.path() / "sub" / "usage_stats.json";
    UsageCounters make() {
        return UsageCounters(file, {[this] { return now; }, [this] { return today; }});
    }
};

TEST(UsageStats, EventsAreCountedAndTheFileRewrittenEachTime) {
    CountersRig rig;
    auto counters = rig.make();
    counters.record(UsageKind::Chat);
    auto first = *parse_stats(*read_file(rig.file));
    EXPECT_EQ(first.chats_total, 1u);
    EXPECT_EQ(first.rewrites_total, 0u);
    EXPECT_EQ(first.first_activity_ms, 1000u);
    EXPECT_EQ(first.last_activity_ms, 1000u);
    EXPECT_EQ(first.active_days, std::vector<std::string>{"2026-03-01"});

    rig.now += std::chrono::seconds(5);
    counters.record(UsageKind::Rewrite);
    rig.today = "2026-03-02";
    counters.record(UsageKind::Edit);
    rig.today = "2026-03-01";  // the clock set back: no second entry
    counters.record(UsageKind::VoiceNote);
    auto s = counters.snapshot();
    EXPECT_EQ(s, *parse_stats(*read_file(rig.file)));
    EXPECT_EQ(s.first_activity_ms, 1000u);
    EXPECT_EQ(s.last_activity_ms, 6000u);
    EXPECT_EQ(s.active_days, (std::vector<std::string>{"2026-03-01", "2026-03-02"}));
    EXPECT_EQ(s.rewrites_total + s.chats_total + s.edits_total + s.voice_notes_total, 4u);

    // The written form: two-space indent, members in order, null times.
    StatsFile empty;
    EXPECT_EQ(serialize_stats(empty),
              "{\n  \"rewrites_total\": 0,\n  \"chats_total\": 0,\n  \"mcp_calls_total\": 0,\n  \"voice_notes_total\": 0,\n"
              "  \"edits_total\": 0,\n  \"first_activity_ms\": null,\n  \"last_activity_ms\": null,\n"
              "  \"active_days\": [],\n  \"first_rewrite_ms\": null,\n  \"last_rewrite_ms\": null\n}");
}

TEST(UsageStats, FilesAreReadLenientlyButWholly) {
    struct Row {
        const char* text;
        bool readable;
    };
    const std::vector<Row> rows = {
        {R"({"chats_total": 3, "extra": "x", "mcp_calls_total": 7, "first_rewrite_ms": 5})", true},
        {R"([1, 2, 3])", true},
        {R"({"first_activity_ms": null})", true},
        {R"({"rewrites_total": -1})", false},
        {R"({"chats_total": 2.5})", false},
        {R"({"edits_total": 1, "edits_total": 2})", false},
        {R"({"active_days": ["2026-01-01", 3]})", false},
        {R"({"chats_total": null})", false},
        {R"({} x)", false},
        {R"([0,0,0,0,0,null,null,[],null,null,1])", false},
        {R"("text")", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parse_stats(r.text).has_value(), r.readable);
    }
    auto kept = *parse_stats(R"({"chats_total": 3, "extra": "x", "mcp_calls_total": 7, "first_rewrite_ms": 5})");
    EXPECT_EQ(kept.mcp_calls_total, 7u);
    EXPECT_EQ(kept.first_rewrite_ms, 5u);
    EXPECT_EQ(parse_stats("[1, 2, 3]")->mcp_calls_total, 3u);

    // An unreadable file starts from zero; the next event replaces it, and
    // the values this program never changes survive a rewrite.
    CountersRig rig;
    ASSERT_TRUE(write_file_atomic(rig.file, R"({"chats_total": 2.5})"));
    rig.make().record(UsageKind::Chat);
    EXPECT_EQ(parse_stats(*read_file(rig.file))->chats_total, 1u);
    ASSERT_TRUE(write_file_atomic(rig.file, R"({"rewrites_total": 18446744073709551615, "mcp_calls_total": 9,
        "last_rewrite_ms": 44, "unknown": true})"));
    rig.make().record(UsageKind::Rewrite);
    auto text = *read_file(rig.file);
    auto after = *parse_stats(text);
    EXPECT_EQ(after.rewrites_total, 18446744073709551615u);
    EXPECT_EQ(after.mcp_calls_total, 9u);
    EXPECT_EQ(after.last_rewrite_ms, 44u);
    EXPECT_EQ(text.find("unknown"), std::string::npos);
}

TEST(UsageStats, SummaryMergesTheDaemonsFigures) {
    StatsFile local;
    local.rewrites_total = 9;
    local.chats_total = 4;
    local.edits_total = 3;
    local.first_activity_ms = 10;
    local.last_activity_ms = 20;
    local.active_days = {"2026-03-05", "not a date"};

    // The daemon cannot be asked: local figures alone.
    auto alone = summary(local, std::nullopt, "2026-03-06");
    EXPECT_EQ(alone["rewrites_total"], 9);
    EXPECT_EQ(alone["total_actions"], 16);
    EXPECT_EQ(alone["daemon_reachable"], false);
    EXPECT_EQ(alone["peak_hour"], nullptr);
    EXPECT_EQ(alone["current_streak"], 1);
    EXPECT_EQ(alone["longest_streak"], 1);
    EXPECT_EQ(alone["active_days"], json::array({"2026-03-05", "not a date"}));
    EXPECT_EQ(alone["day_counts"][1].dump(),
              R"({"d":"not a date","n":1,"rewrites":0,"chats":0,"edits":0,"voice_notes":0,"mcp_calls":0})");

    json daemon = {{"rewrites", 5},
                   {"chats", 2},
                   {"edits", 1},
                   {"voice_notes", 2.5},
                   {"mcp_calls", 7},
                   {"active_days", json::array({"2026-03-03", "2026-03-04", 17})},
                   {"peak_hour", 14},
                   {"day_counts", json::array({json{{"d", "2026-03-04"}, {"n", 3}, {"chats", 2}, {"rewrites", -1}},
                                               json{{"d", "2026-03-01"}, {"n", -4}},
                                               json{{"d", "2026-03-02"}, {"n", 1.5}},
                                               json{{"n", 1}}, "x"})}};
    auto merged = summary(local, daemon, "2026-03-06");
    // Every count is the larger of the two: a use the daemon never heard of
    // still counts.
    EXPECT_EQ(merged.dump().substr(0, 60), R"({"rewrites_total":9,"chats_total":4,"mcp_calls_total":7,"voi)");
    EXPECT_EQ(merged["edits_total"], 3);
    EXPECT_EQ(merged["voice_notes_total"], 0);
    EXPECT_EQ(merged["total_actions"], 23);
    EXPECT_EQ(merged["peak_hour"], 14);
    EXPECT_EQ(merged["first_activity_ms"], 10);
    EXPECT_EQ(merged["active_days"], json::array({"2026-03-03", "2026-03-04", "2026-03-05", "not a date"}));
    // 3, 4 and 5 end yesterday.
    EXPECT_EQ(merged["current_streak"], 3);
    EXPECT_EQ(merged["longest_streak"], 3);
    std::vector<std::string> order;
    for (const auto& c : merged["day_counts"]) order.push_back(c["d"]);
    // A day the daemon counted but did not list stays; local days are added.
    EXPECT_EQ(order, (std::vector<std::string>{"2026-03-01", "2026-03-03", "2026-03-04", "2026-03-05", "not a date"}));
    EXPECT_EQ(merged["day_counts"][0]["n"], 0);
    EXPECT_EQ(merged["day_counts"][2]["chats"], 2);
    EXPECT_EQ(merged["day_counts"][2]["rewrites"], 0);
    EXPECT_EQ(merged["daemon_reachable"], true);

    struct Streak {
        std::vector<std::string> days;
        int current, longest;
    };
    for (const auto& r : {Streak{{"2026-03-03", "2026-03-04"}, 0, 2}, Streak{{"2026-03-06"}, 1, 1},
                          Streak{{"2026-03-01", "2026-03-02", "2026-03-04"}, 0, 2}, Streak{{}, 0, 0}}) {
        StatsFile s;
        s.active_days = r.days;
        auto out = summary(s, std::nullopt, "2026-03-06");
        EXPECT_EQ(out["current_streak"], r.current);
        EXPECT_EQ(out["longest_streak"], r.longest);
    }

    // An empty answer still counts as the daemon's; odd hours are none.
    auto bare = summary(local, json::object(), "2026-03-06");
    EXPECT_EQ(bare["rewrites_total"], 9);
    EXPECT_EQ(bare["chats_total"], 4);
    EXPECT_EQ(bare["daemon_reachable"], true);
    for (auto hour : {json(24), json(-1), json(3.5), json(nullptr)})
        EXPECT_EQ(summary(local, json{{"peak_hour", hour}}, "2026-03-06")["peak_hour"], nullptr);

    StatsFile huge;
    huge.edits_total = 18446744073709551615u;
    huge.chats_total = 5;
    EXPECT_EQ(summary(huge, std::nullopt, "2026-03-06")["total_actions"], 18446744073709551615u);
}

}  // namespace
}  // namespace tarnwick::gui::usage_stats

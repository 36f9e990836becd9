// The corrections an earlier run left in its spool and recovery copies, put
// back at start-up: the spool goes aside as a copy, and the corrections of
// every copy of the last hour come back once each, the newest 64.
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "gui/rewrite/recovery.h"
#include "gui/rewrite/succession.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::rewrite {
namespace {

constexpr std::int64_t kNow = 1767225600;

SessionCorrectionEntry correction(std::string field, std::string instruction, std::int64_t at) {
    return {std::move(field), "Mail", std::move(instruction), "the first draft", at, false};
}

void write_copy(const std::filesystem::path& file, std::vector<SessionCorrectionEntry> corrections) {
    PersistedSuccession s;
    s.id = 1;
    s.started_at = kNow - 10;
    s.recent_corrections = std::move(corrections);
    std::ofstream(file) << encode_succession(s);
}

struct Start {
    tarnwick::testing::TempDir dir;
    Workers workers{"restored-corrections-test"};
    Successions s{dir.path(), workers,
                  SuccessionClock{[] { return std::chrono::steady_clock::time_point() + std::chrono::hours(1000); },
                                  [] { return kNow; }},
                  std::chrono::hours(1)};
    // The start-up step as the program runs it.
    std::size_t restore(std::int64_t now_ms = kNow * 1000) {
        (void)snapshot_spool(dir.path(), now_ms);
        return s.restore_corrections(recovered_corrections(list_succession_recovery_files(dir.path())));
    }
};

TEST(RestoredCorrections, TheLastHoursCorrectionsOfEveryCopyComeBackOnceEach) {
    Start st;
    const auto spool = st.dir.path() / "pending-succession.json";
    // The previous run's spool, and a recovery copy of the same millisecond
    // left by an earlier start: the spool becomes the copy with counter 1.
    write_copy(spool, {correction("mail|Bo", "shorter please", kNow - 3600),
                       correction("mail|Bo", "drop the sign-off", kNow - 3601),
                       correction("   ", "blank field", kNow - 5)});
    write_copy(st.dir.path() / ("pending-succession.recovery-" + std::to_string(kNow * 1000) + ".json"),
               {correction("mail|Bo", "shorter please", kNow - 3600),  // the same one: kept once
                correction("docs|Plan", "tell Ana Berg at Acme Corp I agree", kNow - 60)});
    std::ofstream(st.dir.path() / "pending-succession.recovery-1.json") << "{not json";

    EXPECT_EQ(st.restore(), 2u);
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(spool, ec));
    EXPECT_TRUE(std::filesystem::exists(
        st.dir.path() / ("pending-succession.recovery-" + std::to_string(kNow * 1000) + "-1.json"), ec));
    const auto kept = st.s.corrections();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].instruction, "shorter please");
    EXPECT_EQ(kept[0].at, kNow - 3600);
    EXPECT_FALSE(kept[0].content);
    EXPECT_EQ(kept[1].instruction, "tell Ana Berg at Acme Corp I agree");
    EXPECT_TRUE(kept[1].content);  // situational: it names people and places
}

TEST(RestoredCorrections, SeventyCorrectionsLeaveTheNewestSixtyFour) {
    Start st;
    std::vector<SessionCorrectionEntry> many;
    for (int i = 0; i < 70; ++i) many.push_back(correction("mail|Bo", "rule " + std::to_string(i), kNow - 100 + i));
    write_copy(st.dir.path() / "pending-succession.json", many);
    EXPECT_EQ(st.restore(), 64u);
    const auto kept = st.s.corrections();
    ASSERT_EQ(kept.size(), 64u);
    EXPECT_EQ(kept.front().instruction, "rule 6");
    EXPECT_EQ(kept.back().instruction, "rule 69");
}

TEST(RestoredCorrections, NothingToRestoreMovesAndChangesNothing) {
    Start st;
    EXPECT_EQ(st.restore(), 0u);
    EXPECT_TRUE(list_succession_recovery_files(st.dir.path()).empty());
    EXPECT_TRUE(st.s.corrections().empty());
}

}  // namespace
}  // namespace tarnwick::gui::rewrite

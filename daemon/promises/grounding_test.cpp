#include "daemon/promises/grounding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::promises {
namespace {

using db::Evidence;
using db::Snapshot;

Snapshot snap(std::string id, std::string content, std::int64_t captured, std::int64_t seen,
              std::optional<std::string> url = std::nullopt) {
    Snapshot s;
    s.snapshot_id = std::move(id);
    s.content = std::move(content);
    s.captured_at = captured;
    s.last_seen_at = seen;
    s.url = std::move(url);
    return s;
}

TEST(PromiseGrounding, QuotesKindsPagesAndTimesDecideWhichEntriesStay) {
    const std::string twelve = "sent the PDF";  // 12 bytes
    const std::string kana = "\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86\xE3\x81\x88";  // four 3-byte letters
    const std::string long_quote(2000, 'q');
    const std::vector<Snapshot> shown = {
        snap("a", "I have sent the PDF to Bo. " + kana + " " + long_quote + "q", 100, 100),
        snap("late", "I have sent the PDF to Bo.", 50, 200),
        snap("old", "I have sent the PDF to Bo.", 50, 60),
        snap("nudge", "I have sent the PDF to Bo.", 300, 300, "tarnwick://nudge/n1"),
        snap("almost", "I have sent the PDF to Bo.", 300, 300, "tarnwick://nudge"),
        snap("dup", "nothing", 300, 300),
        snap("dup", "I have sent the PDF to Bo.", 300, 300),
    };
    struct Case {
        Evidence e;
        bool kept;
    } cases[] = {
        {{"a", twelve, "progress"}, true},
        {{"a", "sent the PD", "progress"}, false},              // 11 bytes
        {{"a", "   sent the PD   ", "progress"}, false},        // 11 once trimmed
        {{"a", kana, "blocker"}, true},                         // 12 bytes in 4 letters
        {{"a", long_quote, "meeting"}, true},                   // 2000 bytes
        {{"a", long_quote + "q", "completed"}, false},          // 2001 bytes
        {{"a", twelve + " ", "progress"}, true},                // "PDF " stands in the content
        {{"a", "sent the PDF  ", "progress"}, false},           // the second space does not
        {{"a", "SENT THE PDF", "progress"}, false},             // case counts
        {{"a", twelve, "review"}, false},
        {{"a", twelve, "Completed"}, false},
        {{"late", twelve, "progress"}, true},                   // captured early, seen again after the floor
        {{"old", twelve, "progress"}, false},
        {{"nudge", twelve, "progress"}, false},
        {{"almost", twelve, "progress"}, true},
        {{"dup", twelve, "progress"}, true},                    // a later occurrence of the id grounds
        {{"missing", twelve, "progress"}, false},
    };
    std::vector<Evidence> all, want;
    for (const auto& c : cases) {
        all.push_back(c.e);
        if (c.kept) want.push_back(c.e);
        EXPECT_EQ(retain_grounded_evidence({c.e}, shown, 100).size(), c.kept ? 1u : 0u) << c.e.snapshot_id << " " << c.e.quote.substr(0, 20);
    }
    EXPECT_EQ(retain_grounded_evidence(all, shown, 100), want);  // order kept
    EXPECT_TRUE(retain_grounded_evidence(all, {}, 0).empty());
}

TEST(PromiseGrounding, CompletionNoveltyAndListTests) {
    const std::vector<Snapshot> shown = {snap("s1", "x", 100, 150), snap("s2", "x", 100, 300)};
    db::PromiseState state;
    state.checked_at = 200;
    state.user_status_at = 250;
    EXPECT_FALSE(has_fresh_completion({{"s1", "q", "completed"}}, shown, state));
    EXPECT_TRUE(has_fresh_completion({{"s1", "q", "completed"}, {"s2", "q", "completed"}}, shown, state));
    EXPECT_FALSE(has_fresh_completion({{"s2", "q", "progress"}}, shown, state));

    const std::vector<Evidence> before = {{"s1", "Sent the contract to Bo", "progress"}};
    EXPECT_FALSE(has_new_quote({{"s2", "sent the contract, to bo!", "progress"}}, before));
    EXPECT_TRUE(has_new_quote({{"s2", "sent the contract to Bo", "progress"}, {"s2", "Bo signed it", "completed"}}, before));
    EXPECT_FALSE(has_new_quote({}, before));
    EXPECT_TRUE(has_new_quote({{"s2", "Bo signed it", "completed"}}, {}));

    const std::vector<Evidence> mixed = {{"s1", "q", "completed"}, {"s2", "q", "meeting"}, {"s1", "q", "completed"}};
    EXPECT_EQ(completion_snapshot_ids(mixed), (std::vector<std::string>{"s1", "s1"}));
    EXPECT_TRUE(has_meeting_evidence(mixed));
    EXPECT_FALSE(has_meeting_evidence({{"s1", "q", "Meeting"}}));
    EXPECT_TRUE(contains_text({"m1", "m2"}, "m2"));
    EXPECT_FALSE(contains_text({"m1", "m2"}, "M2"));
}

}  // namespace
}  // namespace tarnwick::promises

#include "daemon/capture/coalescer.h"

#include <gtest/gtest.h>

namespace tarnwick::capture {
namespace {

using namespace std::chrono_literals;

// "<tag>0 <tag>1 ... <tag>{n-1}": n distinct words.
std::string words(const std::string& tag, int n, int from = 0) {
    std::string out;
    for (int i = from; i < from + n; ++i) out += (out.empty() ? "" : " ") + tag + std::to_string(i);
    return out;
}

TEST(CoalescerObserve, ASightingIsContainedWhenNineTenthsOfTheEntrysWordsAreInIt) {
    struct Case {
        const char* name;
        std::string first, second;
        bool contained;
    };
    const Case cases[] = {
        // The entry's ten words, nine of them seen again among new ones.
        {"nine of ten", words("old", 10), words("old", 9) + " " + words("new", 30), true},
        {"eight of ten", words("old", 10), words("old", 8) + " " + words("new", 2), false},
        // Ten of the entry's forty words: the share is of the entry's words,
        // however small the new text is.
        {"a small part of a large entry", words("old", 40), words("old", 10), false},
        {"the whole entry and more", words("old", 12), words("old", 12) + " " + words("new", 12), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Coalescer co(300s);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_FALSE(co.observe("k", "s1", c.first, "Mail", false, t0).has_value());  // a new entry
        auto ext = co.observe("k", "s2", c.second, "Mail", false, t0 + 10s);
        ASSERT_TRUE(ext.has_value());
        EXPECT_EQ(ext->snapshot_id, "s1");
        EXPECT_DOUBLE_EQ(ext->elapsed_s, 10.0);
        EXPECT_EQ(ext->contained, c.contained);
    }
}

TEST(CoalescerObserve, TheEntryKeepsItsLargestWordSetAndAClockGoingBackCountsNothing) {
    Coalescer co(300s);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(co.observe("k", "s1", words("w", 20), "Mail", false, t0));
    // A shorter reading extends the entry but leaves its 20 words.
    auto shorter = co.observe("k", "s2", words("w", 10), "Mail", false, t0 + 5s);
    ASSERT_TRUE(shorter);
    EXPECT_FALSE(shorter->contained);  // 10 of 20
    // Measured against the 20 kept words: 18 of them are 0.9.
    auto again = co.observe("k", "s3", words("w", 18), "Mail", false, t0 + 6s);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->contained);
    // A sighting stamped before the last one: no time passed; the entry is
    // then last seen at that earlier instant.
    auto back = co.observe("k", "s4", words("w", 20), "Mail", false, t0 + 2s);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->elapsed_s, 0.0);
    auto next = co.observe("k", "s5", words("w", 20), "Mail", false, t0 + 4s);
    ASSERT_TRUE(next);
    EXPECT_DOUBLE_EQ(next->elapsed_s, 2.0);
}

}  // namespace
}  // namespace tarnwick::capture

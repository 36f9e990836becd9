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

// One sighting step on its own. Where the two ways of measuring "nearly the
// same text" part (the new text smaller than the entry's), the share is of
// the entry's words: a similar sighting's text replaces the stored one, so
// a short reading that is wholly inside a long one must not count, or the
// long one's other words would be lost.
TEST(ObserveSighting, RecordsTheSightingAndMeasuresTheEntrysWordsInTheNewText) {
    struct Case {
        const char* name;
        std::string entry, sighting;
        bool similar;
    };
    const Case cases[] = {
        {"nine of ten", words("w", 10), words("w", 9), true},
        {"eight of ten", words("w", 10), words("w", 8), false},
        {"nine of ten in a larger text", words("w", 10), words("w", 9) + " " + words("x", 40), true},
        // Every new word is an old one, but half the old words are gone:
        // shared / smaller set would say 1.0 here.
        {"a short reading wholly inside the entry", words("w", 10), words("w", 5), false},
        {"an empty entry", "", words("w", 10), false},
        {"an empty sighting", words("w", 10), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = std::chrono::steady_clock::now();
        CoalescerEntry e{"snap-1", "old label", std::nullopt, t0, t0, coalescer::fingerprint(c.entry), "", nullptr};
        const auto fp = coalescer::fingerprint(c.sighting);
        const auto seen = coalescer::observe_sighting(e, t0 + 1500ms, fp, "new label");
        EXPECT_EQ(seen.key, "snap-1");
        EXPECT_DOUBLE_EQ(seen.elapsed_s, 1.5);
        EXPECT_EQ(seen.similar, c.similar);
        EXPECT_EQ(e.last_seen, t0 + 1500ms);
        EXPECT_EQ(e.text_prefix, "new label");
        // The entry keeps the larger of the two word sets.
        EXPECT_EQ(e.fingerprint.words.size(),
                  std::max(coalescer::fingerprint(c.entry).words.size(), fp.words.size()));
    }
    // A clock instant before the last sighting: no time passed, and the
    // entry is last seen at that instant.
    const auto t0 = std::chrono::steady_clock::now();
    CoalescerEntry e{"snap-2", "", std::nullopt, t0, t0, coalescer::fingerprint(words("w", 4)), "", nullptr};
    const auto seen = coalescer::observe_sighting(e, t0 - 3s, coalescer::fingerprint(words("w", 4)), "");
    EXPECT_EQ(seen.elapsed_s, 0.0);
    EXPECT_TRUE(seen.similar);
    EXPECT_EQ(e.last_seen, t0 - 3s);
}

}  // namespace
}  // namespace tarnwick::capture

#include "gui/inline/chord_release.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::inline_rewrite {
namespace {

TEST(ChordRelease, TheModifiersAndTheChordsOwnKey) {
    const std::vector<std::uint16_t> modifiers{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x5B, 0x5C};
    struct Case {
        const char* key;
        std::vector<std::uint16_t> extra;
    } cases[] = {{"e", {'E'}}, {"7", {'7'}}, {"", {}}, {"ab", {}}};
    for (const auto& c : cases) {
        ShortcutChord chord;
        chord.key = c.key;
        auto want = modifiers;
        want.insert(want.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(chord_release_keys(chord), want) << c.key;
    }
}

// The looks until every key is up: the wait ends at the first look that
// finds none down, and gives up after 200.
TEST(ChordRelease, WaitsUntilNoKeyIsDown) {
    struct Case {
        int held_looks;  // looks that still find a key down
        int looks;
    } cases[] = {{0, 1}, {3, 4}, {500, 200}};
    for (const auto& c : cases) {
        int looks = 0;
        const auto down = [&](const std::vector<std::uint16_t>& keys) {
            std::vector<bool> out(keys.size(), false);
            if (looks++ < c.held_looks) out.back() = true;
            return out;
        };
        EXPECT_TRUE(wait_for_chord_release(down, {0xA0, 'E'}, std::stop_token())) << c.held_looks;
        EXPECT_EQ(looks, c.looks) << c.held_looks;
    }
}

TEST(ChordRelease, AStopEndsTheWait) {
    std::stop_source stop;
    int looks = 0;
    const auto down = [&](const std::vector<std::uint16_t>& keys) {
        ++looks;
        stop.request_stop();
        return std::vector<bool>(keys.size(), true);
    };
    EXPECT_FALSE(wait_for_chord_release(down, {0xA0}, stop.get_token()));
    EXPECT_EQ(looks, 1);
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite

#include "gui/inline/chord_release.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::inline_rewrite {
namespace {

TEST(ChordRelease, TheModifiersAndTheChordsOwnKey) {
    using platform::Key;
    const std::vector<Key> modifiers{Key::left_shift, Key::right_shift, Key::left_control, Key::right_control,
                                     Key::left_alt,   Key::right_alt,   Key::left_super,   Key::right_super};
    struct Case {
        const char* key;
        std::vector<Key> extra;
    } cases[] = {{"e", {Key::e}}, {"E", {Key::e}}, {"7", {Key::digit_7}}, {"", {}}, {"ab", {}}, {"+", {}}};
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
        const auto down = [&](const std::vector<platform::Key>& keys) {
            std::vector<bool> out(keys.size(), false);
            if (looks++ < c.held_looks) out.back() = true;
            return out;
        };
        EXPECT_TRUE(wait_for_chord_release(down, {platform::Key::left_shift, platform::Key::e}, std::stop_token())) << c.held_looks;
        EXPECT_EQ(looks, c.looks) << c.held_looks;
    }
}

TEST(ChordRelease, AStopEndsTheWait) {
    std::stop_source stop;
    int looks = 0;
    const auto down = [&](const std::vector<platform::Key>& keys) {
        ++looks;
        stop.request_stop();
        return std::vector<bool>(keys.size(), true);
    };
    EXPECT_FALSE(wait_for_chord_release(down, {platform::Key::left_shift}, stop.get_token()));
    EXPECT_EQ(looks, 1);
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite

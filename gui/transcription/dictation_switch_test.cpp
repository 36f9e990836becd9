#include "gui/transcription/dictation_switch.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::gui::transcription {
namespace {

// What dictation needs while it is on runs each time the switch turns on,
// and at once for a switch already on when it is given; a setting that
// changes nothing, or turns it off, runs nothing.
TEST(DictationSwitch, WhatDictationNeedsRunsAsTheSwitchTurnsOnOrAtOnceWhenItIsOn) {
    const struct {
        std::vector<bool> before;  // settings made before it is given
        std::vector<bool> after;   // and after
        int runs;
    } cases[] = {
        {{}, {}, 0},
        {{}, {true}, 1},
        {{}, {false, false}, 0},
        {{true}, {}, 1},               // on already: at once
        {{true, false}, {}, 0},        // on, then off again before
        {{}, {true, true}, 1},         // the same setting again
        {{}, {true, false, true}, 2},  // on, off, on
        {{true}, {false, true}, 2},
    };
    for (const auto& c : cases) {
        DictationSwitch sw;
        int runs = 0;
        for (bool b : c.before) sw.set_enabled(b);
        sw.when_on([&] { ++runs; });
        for (bool b : c.after) sw.set_enabled(b);
        EXPECT_EQ(runs, c.runs) << "case with " << c.before.size() << " settings before and " << c.after.size()
                                << " after";
    }
}

}  // namespace
}  // namespace tarnwick::gui::transcription

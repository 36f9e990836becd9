#include "gui/commands/window_control.h"

#include <gtest/gtest.h>

namespace tarnwick::gui {
namespace {

TEST(WindowPlacement, CentresAndKeepsRectanglesInsideTheArea) {
    // A work area below a 40-pixel panel.
    const ScreenRect area{0, 40, 1280, 984};
    struct Case {
        ScreenRect in;
        ScreenRect kept;
    };
    const Case cases[] = {
        {{100, 100, 200, 100}, {100, 100, 200, 100}},     // inside: unchanged
        {{100, 0, 200, 100}, {100, 40, 200, 100}},        // under the panel: moved down
        {{1200, 1000, 200, 100}, {1080, 924, 200, 100}},  // past the far corner: moved back
        {{-50, 500, 200, 100}, {0, 500, 200, 100}},       // left of the screen
        {{300, 300, 1500, 1200}, {0, 40, 1500, 1200}},    // larger than the area: its corner
    };
    for (const auto& c : cases) EXPECT_EQ(kept_inside(c.in, area), c.kept) << c.in.x << "," << c.in.y;

    EXPECT_EQ(centred_in(area, 460, 700), (ScreenRect{410, 182, 460, 700}));
    EXPECT_EQ(centred_in(area, 2000, 2000), (ScreenRect{0, 40, 2000, 2000}));
    EXPECT_EQ(centred_in({1280, 0, 1920, 1080}, 400, 250), (ScreenRect{2040, 415, 400, 250}));
}

}  // namespace
}  // namespace tarnwick::gui

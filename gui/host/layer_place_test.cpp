#include "gui/host/layer_place.h"

#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::gui {
namespace {

// Two outputs side by side (the second one higher and scaled in the
// layout), and a third below the first: a point goes on the output that
// holds it, at its offset there; a point off every output on the nearest,
// kept inside it.
TEST(LayerPlace, APointGoesOnTheOutputThatHoldsItOrTheNearest) {
    const std::vector<ScreenRect> outputs{{0, 0, 1920, 1080}, {1920, -200, 2560, 1440}, {0, 1080, 1280, 800}};
    struct Case {
        ScreenPoint at;
        std::size_t output;
        ScreenPoint offset;
    } cases[] = {
        {{100, 50}, 0, {100, 50}},
        {{1919, 1079}, 0, {1919, 1079}},
        {{1920, 0}, 1, {0, 200}},
        {{3000, -150}, 1, {1080, 50}},
        {{640, 1500}, 2, {640, 420}},
        {{5000, 100}, 1, {2559, 300}},    // right of every output
        {{1500, 1500}, 2, {1279, 420}},   // below the first, beside the third
        {{-40, -40}, 0, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.at.x) + "," + std::to_string(c.at.y));
        auto p = layer_place(c.at, outputs);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->output, c.output);
        EXPECT_EQ(p->offset, c.offset);
        // Inside an output, the offset stands for the same point again.
        if (outputs[c.output].contains(c.at)) {
            EXPECT_EQ(layout_point(outputs[c.output], p->offset), c.at);
        }
    }
    EXPECT_FALSE(layer_place({0, 0}, {}));
}

}  // namespace
}  // namespace tarnwick::gui

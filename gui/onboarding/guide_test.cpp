#include "gui/onboarding/guide.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnwick::gui::onboarding {
namespace {

using nlohmann::json;

struct PlaceCase {
    const char* name;
    GuideRequest request;
    LogicalRect window;
    std::optional<LogicalRect> area;
    double panel_x, panel_y, target_x, target_y;
    const char* align;
    const char* side;
};

TEST(GuidePlacement, CornersAnchorsAndClamping) {
    const LogicalRect screen{0, 0, 1920, 1080};
    const LogicalRect win{730, 190, 460, 700};
    const PlaceCase cases[] = {
        {"bottom right by default", {}, win, screen, 1504, 734, 1840, 984, "right", "right"},
        {"bottom left", {std::nullopt, std::nullopt, "bl"}, win, screen, 16, 734, 80, 984, "left", "left"},
        {"top left", {std::nullopt, std::nullopt, "tl"}, win, screen, 16, 72, 80, 322, "left", "left"},
        {"unknown spot is bottom right", {std::nullopt, std::nullopt, "middle"}, win, screen, 1504, 734, 1840, 984,
         "right", "right"},
        {"anchored", {100, 300, std::nullopt}, win, screen, 630, 276, 830, 526, "center", "left"},
        // Past the right edge the guide goes to the left of the window, then
        // is kept inside the work area.
        {"anchor past the right edge", {1000, 300, std::nullopt}, LogicalRect{1500, 190, 460, 700}, screen,
         1086, 276, 1286, 526, "center", "right"},
        {"anchor clamped at the left", {1000, 300, std::nullopt}, LogicalRect{100, 190, 460, 700},
         LogicalRect{0, 0, 1200, 800}, 8, 276, 208, 526, "center", "left"},
        {"no monitor: a 1440 x 900 screen, no clamping", {}, win, std::nullopt, 1024, 554, 1360, 804, "right",
         "right"},
    };
    for (const auto& c : cases) {
        auto p = place_guide(c.request, c.window, c.area);
        EXPECT_DOUBLE_EQ(p.panel_x, c.panel_x) << c.name;
        EXPECT_DOUBLE_EQ(p.panel_y, c.panel_y) << c.name;
        EXPECT_DOUBLE_EQ(p.target_x, c.target_x) << c.name;
        EXPECT_DOUBLE_EQ(p.target_y, c.target_y) << c.name;
        EXPECT_EQ(p.align, c.align) << c.name;
        EXPECT_EQ(p.side, c.side) << c.name;
    }
}

TEST(GuideContentFit, ObjectAndArrayFormsAndTheirErrors) {
    struct Case {
        const char* name;
        json value;
        bool ok;
        const char* error_has;
    } cases[] = {
        {"object", json{{"width", 320}, {"height", 180}, {"quibX", 40}, {"quibBottom", 150}, {"align", "left"}}, true, ""},
        {"array", json::array({320, 180, 40, 150, "left"}), true, ""},
        {"extra key ignored",
         json{{"width", 320}, {"height", 180}, {"quibX", 40}, {"quibBottom", 150}, {"align", "left"}, {"scale", 2}},
         true, ""},
        {"four elements", json::array({320, 180, 40, 150}), false, "invalid length 4"},
        {"missing quibBottom", json{{"width", 320}, {"height", 180}, {"quibX", 40}, {"align", "left"}}, false,
         "missing field `quibBottom`"},
        {"align middle", json::array({320, 180, 40, 150, "middle"}), false, "unknown variant `middle`"},
        {"a number", json(3), false, "invalid type"},
        {"width as text", json::array({"320", 180, 40, 150, "left"}), false, "`width`"},
    };
    for (const auto& c : cases) {
        auto r = parse_guide_content(&c.value);
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        if (c.ok) {
            ASSERT_TRUE(r->has_value()) << c.name;
            EXPECT_EQ((*r)->width, 320) << c.name;
            EXPECT_EQ((*r)->quib_bottom, 150) << c.name;
            // The fit puts the mascot on the anchor.
            auto f = guide_frame(std::make_pair(500.0, 400.0), *r);
            ASSERT_TRUE(f.has_value()) << c.name;
            EXPECT_EQ(f->x, 460) << c.name;
            EXPECT_EQ(f->y, 250) << c.name;
        } else {
            EXPECT_NE(r.error().message().find(c.error_has), std::string::npos) << c.name << ": " << r.error().message();
        }
    }
    const json null_value = nullptr;
    auto none = parse_guide_content(&null_value);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST(GuideFrame, HidesForMissingOrUnusableContent) {
    const auto target = std::make_optional(std::make_pair(500.0, 400.0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(guide_frame(std::nullopt, GuideContent{320, 180, 40, 150, "left"}));
    EXPECT_FALSE(guide_frame(target, std::nullopt));
    EXPECT_FALSE(guide_frame(target, GuideContent{0.5, 180, 40, 150, "left"}));
    EXPECT_FALSE(guide_frame(target, GuideContent{320, 180, nan, 150, "left"}));
    // A mascot left of the content is accepted.
    auto f = guide_frame(target, GuideContent{320, 180, -10, 150, "left"});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->x, 510);
}

}  // namespace
}  // namespace tarnwick::gui::onboarding

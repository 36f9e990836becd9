#include "gui/host/text_scale.h"

#include <gtest/gtest.h>

namespace tarnwick::gui {
namespace {

TEST(TextScale, TheFactorIsGtksFontDpiOver96) {
    struct Case {
        const char* what;
        int xft_dpi;
        double factor;
    };
    const Case cases[] = {
        {"GTK's default (no setting)", -1, 1.0},
        {"zero", 0, 1.0},
        {"96 dpi", 96 * 1024, 1.0},
        {"GNOME's 125 %", 120 * 1024, 1.25},
        {"Xft.dpi 144", 144 * 1024, 1.5},
        {"a fraction of a dot", 98304 + 512, 1.0 + 0.5 / 96},
        {"under 96: smaller text, as the web views draw it", 72 * 1024, 0.75},
        {"above 225 %: as large as the web views draw it", 288 * 1024, 3.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(text_scale_of_xft_dpi(c.xft_dpi), c.factor) << c.what;
}

}  // namespace
}  // namespace tarnwick::gui

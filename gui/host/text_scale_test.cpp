#include "gui/host/text_scale.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace tarnwick::gui {
namespace {

TEST(TextScale, TheXftDpiResourceIsReadFromTheDatabaseText) {
    struct Case {
        const char* what;
        std::string resources;
        std::optional<double> dpi;
    };
    const Case cases[] = {
        {"a database without it", "Xcursor.size:\t24\nXft.antialias:\t1\n", std::nullopt},
        {"among others, tab-separated", "Xcursor.size:\t24\nXft.dpi:\t120\nXft.hinting:\t1\n", 120.0},
        {"spaces and a fraction, last line without an end", "Xft.dpi :  144.5", 144.5},
        {"a carriage return at the end of the line", "Xft.dpi:\t96\r\n", 96.0},
        {"the last entry wins", "Xft.dpi:\t120\nXft.dpi:\t144\n", 144.0},
        {"a later bad entry leaves none", "Xft.dpi:\t120\nXft.dpi:\tlarge\n", std::nullopt},
        {"not a number", "Xft.dpi:\t12o\n", std::nullopt},
        {"zero", "Xft.dpi:\t0\n", std::nullopt},
        {"negative", "Xft.dpi:\t-96\n", std::nullopt},
        {"another resource that ends the same", "MyXft.dpi:\t200\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(xft_dpi_in(c.resources), c.dpi) << c.what;
}

TEST(TextScale, GnomesFactorOrElseXftDpiPerDisplayScaleKeptWithin100And225Percent) {
    struct Case {
        const char* what;
        std::optional<double> gnome, dpi;
        int window_scale;
        double factor;
    };
    const Case cases[] = {
        {"neither", std::nullopt, std::nullopt, 1, 1.0},
        {"GNOME at 125 %", 1.25, std::nullopt, 1, 1.25},
        {"GNOME's wins over Xft.dpi", 1.5, 120.0, 1, 1.5},
        {"GNOME left at 1: Xft.dpi counts", 1.0, 120.0, 1, 1.25},
        {"Xft.dpi 144", std::nullopt, 144.0, 1, 1.5},
        {"Xft.dpi 192 at display scale 2 is the usual size", std::nullopt, 192.0, 2, 1.0},
        {"Xft.dpi 288 at display scale 2", std::nullopt, 288.0, 2, 1.5},
        {"a scale of 0 counts as 1", std::nullopt, 144.0, 0, 1.5},
        {"under 100 % counts as 100 %", 0.8, std::nullopt, 1, 1.0},
        {"Xft.dpi under 96", std::nullopt, 72.0, 1, 1.0},
        {"above 225 % counts as 225 %", 3.0, std::nullopt, 1, 2.25},
        {"Xft.dpi of 400", std::nullopt, 400.0, 1, 2.25},
        {"a GNOME value that is no number", std::numeric_limits<double>::quiet_NaN(), 120.0, 1, 1.25},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(text_scale_from(c.gnome, c.dpi, c.window_scale), c.factor) << c.what;
}

}  // namespace
}  // namespace tarnwick::gui

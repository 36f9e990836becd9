#include "platform/linux/sway_outputs.h"

#include <gtest/gtest.h>

namespace tarnwick::platform::linux_backend {
namespace {

// An output as sway's `get_outputs` writes it.
std::string output(const std::string& name, bool active, bool focused, int x, int w) {
    return R"({"name":")" + name + R"(","active":)" + (active ? "true" : "false") + R"(,"focused":)" +
           (focused ? "true" : "false") + R"(,"rect":{"x":)" + std::to_string(x) + R"(,"y":0,"width":)" +
           std::to_string(w) + R"(,"height":800}})";
}

TEST(SwayOutputs, TheFocusedActiveOutputsPlaceIsWhereTheUserWorks) {
    const std::string left = output("HEADLESS-1", true, false, 0, 1280);
    struct Case {
        const char* name;
        std::string reply;
        std::optional<double> x;  // the focused output's left edge; none for no answer
    };
    const Case cases[] = {
        {"the second of two", "[" + left + "," + output("HEADLESS-2", true, true, 1280, 1280) + "]", 1280},
        {"the first of two", "[" + output("HEADLESS-1", true, true, 0, 1280) + "," +
                                 output("HEADLESS-2", true, false, 1280, 1280) + "]", 0},
        {"none focused", "[" + left + "]", std::nullopt},
        // A switched-off output keeps its last focus mark and no place.
        {"focused but off", "[" + left + "," + output("HEADLESS-2", false, true, 0, 0) + "]", std::nullopt},
        {"no size", "[" + output("HEADLESS-1", true, true, 0, 0) + "]", std::nullopt},
        {"not sway's", R"({"success":false})", std::nullopt},
        {"not JSON", "[{", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = focused_output_in(c.reply);
        ASSERT_EQ(got.has_value(), c.x.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->x, *c.x) << c.name;
        EXPECT_EQ(got->w, 1280) << c.name;
        EXPECT_EQ(got->h, 800) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick::platform::linux_backend

#include "gui/onboarding/keyboard.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::onboarding {
namespace {

TEST(Keyboard, JapaneseModelOrFirstLayoutIsJis) {
    struct Case {
        const char* model;
        const char* layouts;
        bool jis;
    } cases[] = {
        {"jp106", "jp", true},
        {"jp106", "us", true},      // the board itself, whatever layout is chosen
        {"pc105", "jp", true},
        {"pc105", "jp,us", true},
        {"pc105", "us,jp", false},  // a second layout to switch to: the board is the first one's
        {"pc105", "us", false},
        {"pc104", "gb", false},
        {"", "", false},
        {"pc105", "jpx", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_jis_keyboard(c.model, c.layouts), c.jis) << c.model << " " << c.layouts;
}

}  // namespace
}  // namespace tarnwick::gui::onboarding

#include "gui/inline/field_tests.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::inline_rewrite {
namespace {

// The roles a field read gives here: the field kinds, else AT-SPI's role
// names, with the descriptor saying whether the element is a compose body.
TEST(TextEntryRole, FieldKindsAndTheRolesOfAComposeBody) {
    struct Case {
        const char* role;
        const char* app;
        const char* descriptor;
        bool entry;
    };
    const Case cases[] = {
        {"TextField", "chromium", "", true},
        {"TextArea", "gedit", "", true},
        {"ComboBox", "firefox", "", true},
        {"StaticText", "firefox", "compose", false},
        {"", "gedit", "", false},
        // A mail client's body is its page or pane, compose or not.
        {"document web", "evolution", "", true},
        {"scroll pane", "geary", "", true},
        {"document web", "chromium", "", false},
        {"scroll pane", "chromium", "write a message", false},
        // A page's compose body may be any plain container.
        {"section", "chromium", "Message Body, compose", true},
        {"panel", "firefox", "Write a message", true},
        {"grouping", "chromium", "Text editor", true},
        {"document web", "chromium", "compose", true},
        {"section", "chromium", "Search mail compose", false},
        {"section", "chromium", "", false},
        {"push button", "chromium", "compose", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_text_entry_role(c.role, c.app, c.descriptor), c.entry) << c.role << " / " << c.app << " / " << c.descriptor;
}

// Recorded pid and frontmost pid against the field's pid and frontmost pid
// read now; 0 is unknown.
TEST(SameApp, TheRecordedAppAgainstTheFieldReadNow) {
    struct Case {
        std::int64_t x, y, p, o;
        bool same;
    } cases[] = {
        {0, 0, 812, 900, true},       // nothing recorded: nothing to refuse
        {4120, 0, 4120, 0, true},     // same pid, frontmost unknown at the start
        {4120, 0, 0, 0, false},       // the field's pid unknown now
        {4120, 0, 5000, 0, false},    // another program's field
        {4120, 77, 4120, 77, true},   // same frontmost
        {4120, 77, 4120, 88, false},  // same pid, another frontmost window's program
        {4120, 77, 4120, 0, true},    // frontmost unknown now, pid known and equal
        {0, 77, 0, 77, true},
        {0, 77, 0, 88, false},
        {-1, -5, 12, 13, true},       // negative counts as unknown
    };
    for (const auto& c : cases)
        EXPECT_EQ(same_app(c.x, c.y, c.p, c.o), c.same) << c.x << " " << c.y << " " << c.p << " " << c.o;
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite

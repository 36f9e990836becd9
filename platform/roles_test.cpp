#include "platform/roles.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/automation.h"

namespace tarnwick::platform {
namespace {

TEST(Roles, EveryRoleGoesByItsAtSpiNameAndBack) {
    for (auto r = static_cast<std::int32_t>(Role::unknown); r <= static_cast<std::int32_t>(Role::notification); ++r) {
        const Role role = static_cast<Role>(r);
        const std::string name(role_name(role));
        EXPECT_EQ(role_of_name(name), role) << name;
        EXPECT_EQ(name.find('_'), std::string::npos) << name;  // AT-SPI's words are spaced
    }
    EXPECT_EQ(role_name(Role::other), "unknown");
    EXPECT_EQ(role_name(Role::static_text), "static");
    EXPECT_EQ(role_of_name("document web"), Role::document_web);
    EXPECT_EQ(role_of_name("Edit"), std::nullopt);
    EXPECT_EQ(role_of_name("document_web"), std::nullopt);
}

TEST(Roles, EachRoleFallsInTheClassesItsReadersAskFor) {
    constexpr unsigned win = 1, doc = 2, field = 4, stat = 8, box = 16, button = 32, bar = 64, link = 128, image = 256,
                       menu_item = 512;
    const struct {
        const char* role;
        unsigned classes;
    } cases[] = {
        {"frame", win},          {"dialog", win},           {"file chooser", win},
        {"document web", doc},   {"document frame", doc},   {"document text", doc},  {"terminal", doc},
        {"entry", field},        {"password text", field},  {"text", field},         {"autocomplete", field},
        {"label", stat},         {"static", stat},          {"paragraph", stat},     {"heading", stat},
        {"panel", box},          {"filler", box},           {"section", box},        {"grouping", box},
        {"scroll pane", box},    {"unknown", box},          {"form", box},
        {"push button", button}, {"toggle button", button}, {"push button menu", button},
        {"menu bar", bar},       {"scroll bar", bar},       {"status bar", bar},     {"title bar", bar},
        {"link", link},          {"image", image},          {"icon", image},
        {"menu item", menu_item}, {"check menu item", menu_item},
        {"combo box", 0},        {"list item", 0},          {"table cell", 0},       {"tool bar", 0},
    };
    for (const auto& c : cases) {
        const auto r = role_of_name(c.role);
        ASSERT_TRUE(r.has_value()) << c.role;
        const unsigned got = (is_window_role(*r) ? win : 0u) | (is_document_role(*r) ? doc : 0u) |
                             (is_text_field_role(*r) ? field : 0u) | (is_static_text_role(*r) ? stat : 0u) |
                             (is_container_role(*r) ? box : 0u) | (is_button_role(*r) ? button : 0u) |
                             (is_bar_role(*r) ? bar : 0u) | (is_link_role(*r) ? link : 0u) |
                             (is_image_role(*r) ? image : 0u) | (is_menu_item_role(*r) ? menu_item : 0u);
        EXPECT_EQ(got, c.classes) << c.role;
    }
    // A role AT-SPI has that no reader tells apart is a box like any other.
    EXPECT_TRUE(is_container_role(Role::other));
}

// A condition over a class asks for each of its roles and no other.
TEST(Roles, AClassConditionNamesEveryRoleOfTheClass) {
    std::set<Role> leaves;
    bool only_roles = true;
    auto walk = [&](auto&& self, const Condition& c) -> void {
        if (c.kind == Condition::Kind::or_) {
            for (const auto& o : c.operands) self(self, o);
        } else if (c.kind == Condition::Kind::property && c.property == ElementProperty::role) {
            leaves.insert(static_cast<Role>(std::get<std::int32_t>(c.value)));
        } else {
            only_roles = false;
        }
    };
    walk(walk, role_condition(is_document_role));
    EXPECT_TRUE(only_roles);
    EXPECT_EQ(leaves, (std::set<Role>{Role::document_web, Role::document_frame, Role::document_text,
                                      Role::document_email, Role::document_spreadsheet,
                                      Role::document_presentation, Role::terminal}));
    EXPECT_EQ(role_condition([](Role) { return false; }).kind, Condition::Kind::never);
}

}  // namespace
}  // namespace tarnwick::platform

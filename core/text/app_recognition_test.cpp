#include "core/text/app_recognition.h"

#include <gtest/gtest.h>

namespace tarnwick::text {
namespace {

TEST(AppRecognition, BrowserKinds) {
    struct Case {
        const char* name;
        int kind;
    };
    const Case cases[] = {
        {"Google Chrome", 0},      {"msedge.exe", 5},           {"Firefox.EXE", 9},
        {"chrome .exe", 0},        {"Fire\u200Ffox", 9},        {"Google Chrome Setup", 255},
        {"Notepad", 255},          {"", 255},                   {"safari.app.exe", 255},
        {"  Chromium  ", 1},       {"Safari.app", 8},           {"AVG Secure Browser", 30},
        {"\u202BBrave\u202C", 2},  {"Zen Browser", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<int>(browser_kind_from_app(c.name)), c.kind);
    }
}

TEST(AppRecognition, PasswordShellAndMailClient) {
    EXPECT_TRUE(is_password_field("AXSecureTextField", ""));
    EXPECT_TRUE(is_password_field("AXTextField", "SecureTextField"));
    EXPECT_TRUE(is_password_field("AXAXPasswordField", ""));
    EXPECT_FALSE(is_password_field("passwordfield", ""));
    EXPECT_FALSE(is_password_field("AXAX", "AX"));

    EXPECT_TRUE(is_shell_host_app("SearchHost"));
    EXPECT_TRUE(is_shell_host_app("EXPLORER"));
    EXPECT_FALSE(is_shell_host_app("explorer.exe"));
    EXPECT_FALSE(is_shell_host_app(" explorer"));

    EXPECT_TRUE(is_thunderbird_family_app("Thunderbird Daily"));
    EXPECT_TRUE(is_thunderbird_family_app("  betterbird"));
    EXPECT_FALSE(is_thunderbird_family_app("Mozilla Thunderbird"));
}

TEST(AppRecognition, MailBodyLabelsAndComposeField) {
    EXPECT_TRUE(is_mail_body_label("The MESSAGE Body of this mail"));
    EXPECT_TRUE(is_mail_body_label("Toolbar | Meddelandetext | Status"));
    EXPECT_TRUE(is_mail_body_label("NACHRICHTENINHALT"));
    EXPECT_FALSE(is_mail_body_label("Meddelandetext (draft)"));
    EXPECT_FALSE(is_mail_body_label("Subject"));

    EXPECT_TRUE(is_thunderbird_compose_field("Thunderbird", "AXWebArea", "anything", " about:blank?compose "));
    EXPECT_TRUE(is_thunderbird_compose_field("Thunderbird", "webarea", "Corps du message", ""));
    EXPECT_FALSE(is_thunderbird_compose_field("Thunderbird", "AXWebArea", "Subject", ""));
    EXPECT_FALSE(is_thunderbird_compose_field("Thunderbird", "document", "x", "about:blank?compose"));
    EXPECT_FALSE(is_thunderbird_compose_field("Thunderbird", "AXWebArea", "x", "about:blank?COMPOSE"));
    EXPECT_FALSE(is_thunderbird_compose_field("Firefox", "AXWebArea", "message body", "about:blank?compose"));
}

}  // namespace
}  // namespace tarnwick::text

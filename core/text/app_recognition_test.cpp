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
        {"chrome", 0},           {"Google-chrome", 0},      {"com.google.Chrome", 0}, {"chromium", 1},
        {"  Chromium  ", 1},     {"org.chromium.Chromium", 1}, {"\u202Bbrave\u202C", 2}, {"msedge", 5},
        {"vivaldi-bin", 6},      {"opera", 7},              {"firefox-esr", 9},       {"Fire\u200Ffox", 9},
        {"org.mozilla.firefox", 9}, {"app.zen_browser.zen", 10}, {"epiphany", 31},    {"falkon", 32},
        {"gedit", 255},          {"", 255},                 {"chromium-setup", 255},  {"thunderbird", 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<int>(browser_kind_from_app(c.name)), c.kind);
    }
}

TEST(AppRecognition, ShellHostsAndMailClients) {
    for (const char* shell : {"nautilus", "org.gnome.Nautilus", "dolphin", "thunar", "gnome-shell", "plasmashell"})
        EXPECT_TRUE(is_shell_host_app(shell)) << shell;
    EXPECT_FALSE(is_shell_host_app("explorer"));
    EXPECT_FALSE(is_shell_host_app("gedit"));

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

    EXPECT_TRUE(is_thunderbird_compose_field("Thunderbird", "document web", "anything", " about:blank?compose "));
    EXPECT_TRUE(is_thunderbird_compose_field("Thunderbird", "document web", "Corps du message", ""));
    EXPECT_FALSE(is_thunderbird_compose_field("Thunderbird", "document web", "Subject", ""));
    EXPECT_FALSE(is_thunderbird_compose_field("Thunderbird", "document", "x", "about:blank?compose"));
    EXPECT_FALSE(is_thunderbird_compose_field("Thunderbird", "document web", "x", "about:blank?COMPOSE"));
    EXPECT_FALSE(is_thunderbird_compose_field("Firefox", "document web", "message body", "about:blank?compose"));
}

}  // namespace
}  // namespace tarnwick::text

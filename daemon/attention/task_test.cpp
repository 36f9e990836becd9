#include "daemon/attention/task.h"

#include <gtest/gtest.h>

namespace tarnwick::attention {
namespace {

// Mail programs are told by their names, this desktop's mail programs among
// them, by a mail host in the page's address, and by a webmail title.
TEST(MailSurface, MailProgramsHostsAndTitles) {
    const struct {
        const char* app;
        std::optional<std::string_view> url;
        const char* title;
        bool mail;
    } cases[] = {
        {"evolution", std::nullopt, "Inbox", true},
        {"org.gnome.Geary", std::nullopt, "Inbox", true},
        {"geary", std::nullopt, "Inbox", true},
        {"thunderbird-esr", std::nullopt, "Inbox", true},
        {"kmail", std::nullopt, "Inbox", true},
        {"firefox-esr", std::string_view("https://mail.example.org/inbox"), "Inbox", true},
        {"chromium", std::string_view("https://outlook.live.com/mail/0/"), "Inbox", true},
        {"chromium", std::string_view("https://outlook.live.com/calendar/"), "Calendar", false},
        {"chromium", std::string_view("https://calendly.com/ann"), "Ann - Gmail", true},
        {"chromium", std::string_view("https://calendly.com/ann"), "Book a call", false},
        {"gnome-calendar", std::nullopt, "Week", false},
        {"gedit", std::nullopt, "notes.txt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_mail_surface(c.app, c.url, c.title), c.mail) << c.app << " " << c.title;
}

}  // namespace
}  // namespace tarnwick::attention

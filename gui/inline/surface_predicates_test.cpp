// The pure tests that tell document editors and mail compose surfaces from
// other fields, each on its own table of cases.
#include <gtest/gtest.h>

#include "gui/inline/field_tests.h"
#include "gui/inline/surface.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

constexpr const char* kDocUrl = "https://docs.google.com/document/d/1AbC/edit";

TEST(DocumentSurfaces, GoogleDocsByAddressOrTitle) {
    struct Case {
        const char* url;
        const char* title;
        bool docs;
    } cases[] = {
        {kDocUrl, "", true},
        {"HTTPS://DOCS.GOOGLE.COM/DOCUMENT/D/1ABC/EDIT", "", true},  // ASCII lower-casing
        {"https://docs.google.com/documents/d/1AbC", "", false},
        {"", "Plan - Google Docs", true},
        {"", "Plan \xE2\x80\x93 Google Docs \xE2\x80\x93 Profile 1", true},  // en dash, anywhere in the title
        {"", "Plan \xE2\x80\x94 Google Docs", true},                       // em dash
        {"", "Plan- Google Docs", false},
        {"", "Google Docs", false},
        {"https://docs.google.com/spreadsheets/d/1AbC/edit", "Budget - Google Sheets", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_google_docs_target(c.url, c.title), c.docs) << c.url << " | " << c.title;
}

TEST(DocumentSurfaces, GoogleSheetsAndSlidesByAddressOrTitle) {
    struct Case {
        const char* url;
        const char* title;
        bool grid;
    } cases[] = {
        {"https://docs.google.com/spreadsheets/d/1AbC/edit", "", true},
        {"https://docs.google.com/presentation/d/1AbC/edit", "", true},
        {"", "Budget - Google Sheets", true},
        {"", "Deck \xE2\x80\x93 Google Slides", true},
        {"", "Budget - Google Kalkylark", true},
        {"", "Deck \xE2\x80\x94 Google Presentationer", true},
        {"", "Plan - Google Docs", false},
        {kDocUrl, "", false},
        {"", "Budget- Google Sheets", false},
        {"", "Google Sheets", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_google_sheets_or_slides(c.url, c.title), c.grid) << c.url << " | " << c.title;
}

TEST(DocumentSurfaces, IworkByExactName) {
    for (const char* yes : {"Pages", "NUMBERS", "numbers", "Pages Creator Studio", "numbers creator studio"})
        EXPECT_TRUE(is_iwork_app_name(yes)) << yes;
    for (const char* no : {"Pages.app", " pages", "Keynote", "", "pages creator"}) EXPECT_FALSE(is_iwork_app_name(no)) << no;
}

TEST(MailSurfaces, WebmailPagesByAddressTitleSegmentOrMailTitle) {
    struct Case {
        const char* url;
        const char* title;
        bool webmail;
    } cases[] = {
        {"https://mail.google.com/mail/u/0/#inbox", "Anything at all", true},
        {"", "Inbox (3) - ana@example.com - Gmail", true},
        // A provider not known by name: a mail address in one segment, the
        // last segment names mail.
        {"", "Inbox (3) - ana@example.com - Company Mail", true},
        {"", "Posteingang - ana@example.de - E-Mail", true},
        {"", "Inbox (3) - ana@example.com - Outlook Mail", false},  // a provider word
        {"", "Mail", false},                                        // one segment
        {"", "Inbox (3)-ana@example.com-Company Mail", false},      // no blanks around the hyphens
        {"", "Notes - Company Mail", false},                        // no address in another segment
        {"https://example.com/mail", "Example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_webmail_surface(c.url, c.title), c.webmail) << c.url << " | " << c.title;
}

TEST(MailSurfaces, BodyRolesAndTheOutlookBody) {
    EXPECT_TRUE(is_mail_body_role("TextArea", ""));
    EXPECT_TRUE(is_mail_body_role("webarea", ""));
    EXPECT_TRUE(is_mail_body_role("textfield", "Message body"));
    EXPECT_FALSE(is_mail_body_role("document", ""));
    EXPECT_FALSE(is_mail_body_role("textfield", "Subject"));

    client::FocusedField f;
    f.app = "Microsoft Outlook";
    f.axidentifier = "Body";
    f.role = "TextField";
    EXPECT_TRUE(is_outlook_body_field(f));
    f.app = " outlook";
    EXPECT_FALSE(is_outlook_body_field(f));
    f.app = "outlook";
    f.role = "webarea";
    EXPECT_FALSE(is_outlook_body_field(f));
}

TEST(MailSurfaces, ComposeSurfacesInTheirOrder) {
    struct Case {
        const char* name;
        const char* app;
        const char* role;
        const char* label;
        const char* url;
        const char* title;
        bool compose;
    } cases[] = {
        {"the messages text box", "Messages", "textarea", "", "", "", true},
        {"a web mail body", "Chromium", "textarea", "Message Body", "https://mail.google.com/mail/u/0/", "Gmail", true},
        {"a web mail page's subject line", "Chromium", "textfield", "Subject", "https://mail.google.com/mail/u/0/", "",
         false},
        {"Outlook on the web", "Firefox", "textarea", "", "https://outlook.office.com/mail/", "", true},
        {"desktop Outlook, any element but a text field", "Outlook", "document", "", "", "", true},
        {"desktop Outlook, its To line", "Outlook", "textfield", "To", "", "", false},
        {"desktop Outlook, a text field named the body", "Microsoft Outlook", "textfield", "Message body", "", "", true},
        {"a Thunderbird compose body", "thunderbird", "webarea", "Message body", "", "", true},
        {"Google Docs", "Chromium", "document", "", kDocUrl, "", true},
        {"Google Sheets", "Chromium", "textfield", "", "", "Budget - Google Sheets", true},
        {"Notion Mail", "Chromium", "textarea", "", "https://mail.notion.so/inbox", "", true},
        {"Evolution's web-view composer", "evolution", "webarea", "", "", "", true},
        {"a chat box is no compose surface", "Slack", "textarea", "Message #general", "", "", false},
        {"a text editor", "gedit", "TextArea", "", "", "Untitled Document 1 - gedit", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_compose_surface(c.app, c.role, c.label, c.url, c.title), c.compose) << c.name;
}

TEST(MailSurfaces, MailBodiesInTheirOrder) {
    struct Case {
        const char* name;
        const char* app;
        const char* role;
        const char* label;
        const char* field_label;
        const char* url;
        bool keyboard_only;
        bool body;
    } cases[] = {
        {"a keyboard-only composer named the body", "Notes", "textarea", "", "Message body", "", true, true},
        {"the same, not keyboard-only", "Notes", "textarea", "", "Message body", "", false, false},
        {"a desktop mail client's web area", "evolution", "webarea", "", "", "", false, true},
        {"a desktop mail client's To line", "Mail", "textfield", "To", "", "", false, false},
        {"a desktop mail client's field named the body", "geary", "textfield", "Message Body", "", "", false, true},
        {"a Thunderbird compose body", "Thunderbird", "webarea", "Message body", "", "", false, true},
        {"a mail application's text area", "Superhuman", "textarea", "", "", "", false, true},
        // Its text field is decided by the web mail test, which it fails.
        {"a mail application's text field", "Superhuman", "textfield", "", "", "", false, false},
        {"a web mail body", "Chromium", "textarea", "", "", "https://mail.google.com/mail/u/0/", false, true},
        {"a text editor", "gedit", "TextArea", "", "", "", false, false},
    };
    for (const auto& c : cases) {
        client::FocusedField f;
        f.app = c.app;
        f.role = c.role;
        f.aria_label = c.label;
        f.field_label = c.field_label;
        f.url = c.url;
        f.keyboard_only = c.keyboard_only;
        EXPECT_EQ(is_mail_body_field(f), c.body) << c.name;
    }
}

TEST(MailSurfaces, WebmailComposeBodiesInTheirOrder) {
    struct Case {
        const char* app;
        const char* role;
        const char* label;
        const char* url;
        const char* title;
        bool body;
    } cases[] = {
        {"Chromium", "textarea", "", "https://mail.google.com/mail/u/0/#inbox?compose=new", "", true},
        {"Chromium", "button", "", "https://mail.google.com/mail/u/0/", "", false},  // no body role, no label
        {"Chromium", "section", "Message Body", "https://mail.google.com/mail/u/0/", "", true},
        {"Firefox", "webarea", "", "https://outlook.office.com/mail/", "", true},
        {"Firefox", "webarea", "", "https://outlook.office365.com/mail/", "", true},
        {"Firefox", "webarea", "", "https://outlook.live.com/mail/0/", "", true},
        {"Firefox", "webarea", "", "https://eu.outlook.com/mail/", "", true},
        {"Firefox", "webarea", "", "https://notoutlook.com/mail/", "", false},
        {"Firefox", "textarea", "", "", "Mail - Ana Berg - Outlook", true},
        {"Firefox", "textarea", "", "https://acme.groovehq.com/tickets/1", "", true},
        {"Firefox", "textarea", "", "", "Inbox - Groove: Support", true},
        {"Firefox", "textarea", "", "", "Groovebox - Tracks", false},
        // A web-content application whose field calls itself a message body.
        {"Slack", "webarea", "Message body", "", "", true},
        {"Slack", "webarea", "Message", "", "", false},
        {"gedit", "textarea", "Message body", "", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(surface::is_webmail_compose_body(c.app, c.role, c.label, c.url, c.title), c.body)
            << c.app << " | " << c.role << " | " << c.label << " | " << c.url << " | " << c.title;
}

TEST(SocialSurfaces, XByAddressOrTitle) {
    struct Case {
        const char* url;
        const char* title;
        bool x;
    } cases[] = {
        {"https://x.com/home", "", true},
        {"https://mobile.x.com/ana", "", true},
        {"https://twitter.com/ana/status/1", "", true},
        {"https://www.twitter.com/", "", true},
        {"https://box.com/", "", false},
        {"https://xtwitter.com/", "", false},
        {"", "Home / X", true},
        {"", "  Home / X  -  ", true},
        {"", "Home / Twitter \xE2\x80\x94", true},
        {"", "Profile / X Corp", false},
        {"", "Home / X - Chromium", false},  // the browser's own name after it: only the address tells
        {"", "Ana on X: Out today", true},
        {"", "Ana on Twitter: Out today", true},
        {"", "Ana on Xylophones", false},
        {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(surface::is_x_surface(c.url, c.title), c.x) << c.url << " | " << c.title;
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite

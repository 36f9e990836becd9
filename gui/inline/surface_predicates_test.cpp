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
    EXPECT_TRUE(is_mail_body_role("document web", ""));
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
    f.role = "document web";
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
        {"a Thunderbird compose body", "thunderbird", "document web", "Message body", "", "", true},
        {"Google Docs", "Chromium", "document", "", kDocUrl, "", true},
        {"Google Sheets", "Chromium", "textfield", "", "", "Budget - Google Sheets", true},
        {"Notion Mail", "Chromium", "textarea", "", "https://mail.notion.so/inbox", "", true},
        {"Evolution's web-view composer", "evolution", "document web", "", "", "", true},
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
        {"a desktop mail client's web area", "evolution", "document web", "", "", "", false, true},
        {"desktop Outlook's web area", "Microsoft Outlook", "document web", "", "", "", false, true},
        {"desktop Outlook's To line", "Outlook", "textfield", "To", "", "", false, false},
        {"a desktop mail client's To line", "Mail", "textfield", "To", "", "", false, false},
        {"a desktop mail client's field named the body", "geary", "textfield", "Message Body", "", "", false, true},
        {"a Thunderbird compose body", "Thunderbird", "document web", "Message body", "", "", false, true},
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
        {"Firefox", "document web", "", "https://outlook.office.com/mail/", "", true},
        {"Firefox", "document web", "", "https://outlook.office365.com/mail/", "", true},
        {"Firefox", "document web", "", "https://outlook.live.com/mail/0/", "", true},
        {"Firefox", "document web", "", "https://eu.outlook.com/mail/", "", true},
        {"Firefox", "document web", "", "https://notoutlook.com/mail/", "", false},
        {"Firefox", "textarea", "", "", "Mail - Ana Berg - Outlook", true},
        {"Firefox", "textarea", "", "https://acme.groovehq.com/tickets/1", "", true},
        {"Firefox", "textarea", "", "", "Inbox - Groove: Support", true},
        {"Firefox", "textarea", "", "", "Groovebox - Tracks", false},
        // A web-content application whose field calls itself a message body.
        {"Slack", "document web", "Message body", "", "", true},
        {"Slack", "document web", "Message", "", "", false},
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

TEST(ChatSurfaces, DiscordComposersAndAssistantChats) {
    struct Case {
        const char* name;
        const char* app;
        const char* role;
        const char* label;
        const char* url;
        const char* title;
        bool discord, assistant;
    } cases[] = {
        {"Discord's program", "Discord", "textarea", "Message @ana", "", "", true, false},
        {"a subdomain of Discord's web domain", "Chromium", "TextArea", "Message #general",
         "https://canary.discord.com/channels/1/2", "", true, false},
        {"Discord's older domain", "Firefox", "textarea", "  Message #general ", "https://discordapp.com/channels/1", "",
         true, false},
        {"Discord by its title", "Chromium", "textarea", "Message", "", "#general | Team - Discord", true, false},
        {"a label with no space after the word", "Chromium", "textarea", "Messages", "https://discord.com/channels/1",
         "", false, false},
        {"Discord's search box", "Chromium", "textfield", "Message #general", "https://discord.com/channels/1", "",
         false, false},
        {"a look-alike host", "Chromium", "textarea", "Message #general", "https://notdiscord.com/", "", false, false},
        {"ChatGPT's web page", "Chromium", "textarea", "Ask anything", "https://chatgpt.com/c/1", "", false, true},
        {"Claude's web page behind www", "Firefox", "textarea", "", "https://www.claude.ai/new", "", false, true},
        {"a subdomain of an assistant's domain", "Firefox", "textarea", "", "https://help.claude.ai/", "", false,
         false},
        {"the assistant's program", "  Claude ", "textarea", "", "", "", false, true},
        {"an app named after it", "ChatGPT helper", "textarea", "", "", "", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(surface::is_discord_composer(c.app, c.role, c.label, c.url, c.title), c.discord) << c.name;
        EXPECT_EQ(surface::is_assistant_chat(c.app, c.url), c.assistant) << c.name;
    }
}

TEST(ChatSurfaces, MessagingAppsByName) {
    struct Case {
        const char* app;
        bool messaging;
    } cases[] = {
        {"Microsoft Teams (work or school)", true}, {"Slack", true},     {"discord", true},   {"Signal", true},
        {"Telegram Desktop", true},                 {"WhatsApp", true},  {"Messages", true},  {"Claude", true},
        {"ChatGPT", true},                          {"grok bot", true},  {"Grok", false},     {"chatgpt helper", false},
        {"Element", true},                          {"gedit", false},    {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(surface::is_messaging_app(c.app), c.messaging) << c.app;
}

// Programs whose window is web content, by the name the daemon reports:
// the listed names, and this desktop's own names for the same programs.
TEST(ChatSurfaces, WebContentProgramsByTheirNamesHere) {
    struct Case {
        const char* app;
        bool web;
    } cases[] = {
        {"Slack", true},           {" slack ", true},            {"signal-desktop", true},  {"element-desktop", true},
        {"teams-for-linux", true}, {"telegram-desktop", true},   {"mattermost-desktop", true},
        {"obsidian", true},        {"discordcanary", true},      {"chromium", true},        {"firefox-esr", true},
        {"Notion Mail", true},     {"notion mail ", false},      {"hexchat", false},        {"gedit", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(surface::classify_app(c.app), c.web) << "'" << c.app << "'";
}

TEST(ChatSurfaces, LinkedInMessageBoxesAndMessagesTextBoxes) {
    struct Case {
        const char* name;
        const char* url;
        const char* title;
        const char* role;
        const char* label;
        bool box;
    } cases[] = {
        {"a Swedish write-message label anywhere on LinkedIn", "https://www.linkedin.com/feed/", "", "textfield",
         "Skriv ett meddelande\xE2\x80\xA6", true},
        {"a messaging text area", "https://www.linkedin.com/messaging/thread/1/", "", "TextArea", "", true},
        {"the search box on a messaging address", "https://www.linkedin.com/messaging/", "", "textarea", "Search messages",
         false},
        {"the Swedish search box", "https://www.linkedin.com/messaging/", "", "textarea", "S\xC3\xB6k", false},
        {"LinkedIn by its title", "", "Messaging | LinkedIn", "textfield", "Write a message", true},
        {"a text area elsewhere on LinkedIn", "https://www.linkedin.com/feed/", "", "textarea", "", false},
        {"not LinkedIn", "https://example.com/messaging", "", "textarea", "Write a message", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(surface::is_linkedin_message_box(c.url, c.title, c.role, c.label), c.box) << c.name;

    EXPECT_TRUE(surface::is_messages_textbox(" Messages ", "TextField"));
    EXPECT_TRUE(surface::is_messages_textbox("imessage", "textarea"));
    EXPECT_FALSE(surface::is_messages_textbox("Messages", "document web"));
    EXPECT_FALSE(surface::is_messages_textbox("Messages Pro", "textarea"));
}

TEST(RichComposers, ComposeSurfacesInTheirOrder) {
    struct Case {
        const char* name;
        const char* app;
        const char* role;
        const char* label;
        const char* url;
        const char* title;
        bool compose;
    } cases[] = {
        {"X by its address", "Chromium", "textfield", "", "https://x.com/compose/post", "", true},
        {"a Google Docs document", "Chromium", "document", "", kDocUrl, "", true},
        {"Google Slides by its title", "Firefox", "textfield", "", "", "Deck - Google Slides", true},
        {"a Notion page's editor", "Notion", "TextField", "", "", "", true},
        {"a Notion page's button", "Chromium", "button", "", "https://www.notion.so/Plan-1", "", false},
        {"a desktop mail body", "Evolution", "textarea", "", "", "", true},
        {"desktop Outlook's document", "Outlook", "document", "", "", "", true},
        {"a desktop mail address line", "Evolution", "textfield", "To", "", "", false},
        {"a desktop mail text field named the body", "Geary", "textfield", "Message body", "", "", true},
        {"Thunderbird's body", " Thunderbird ", "document web", "", "", "", true},
        {"Thunderbird's subject", "Betterbird", "textfield", "Subject", "", "", false},
        {"a web mail compose body", "Chromium", "textarea", "Message Body", "https://mail.google.com/mail/u/0/", "",
         true},
        {"the notes program", "NOTES", "textfield", "", "", "", true},
        {"an office suite's scroll area", "Pages", "scroll pane", "", "", "", true},
        {"an office suite's button", "Numbers", "button", "", "", "", false},
        {"Notion Mail", "Chromium", "textarea", "", "https://mail.notion.so/inbox", "", true},
        {"a mail client by name", "Superhuman", "textfield", "Subject", "", "", true},
        {"Discord's composer", "Chromium", "textarea", "Message #general", "https://discord.com/channels/1/2", "", true},
        {"an assistant's chat", "Firefox", "textarea", "Ask anything", "https://chatgpt.com/", "", true},
        {"a LinkedIn message box in Chromium", "Chromium", "textarea", "", "https://www.linkedin.com/messaging/t/1/", "",
         true},
        {"the same box in the WebKit browser", "GNOME Web", "textarea", "", "https://www.linkedin.com/messaging/t/1/",
         "", false},
        {"a write-message label in the WebKit browser", "Epiphany", "textarea", "Write a message",
         "https://example.com/", "", false},
        {"a write-message label elsewhere", "Chromium", "textarea", "Write a message\xE2\x80\xA6", "https://example.com/",
         "", true},
        {"a chat program's box", "Slack", "textarea", "Message #general", "", "", false},
        {"a text editor", "gedit", "TextArea", "", "", "Untitled Document 1 - gedit", false},
        {"nothing known", "", "", "", "", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(surface::is_compose_surface(c.app, c.role, c.label, c.url, c.title), c.compose) << c.name;
}

// Whether a text may go to the model and come back as one piece.
TEST(RichComposers, WholeTextRewrites) {
    const std::string object = "see the picture \xEF\xBF\xBC here";
    struct Case {
        const char* name;
        const char* app;
        const char* role;
        const char* url;
        bool keyboard_only;
        std::string text;
        bool whole;
    } cases[] = {
        {"4000 characters in a plain field", "gedit", "TextArea", "", false, std::string(4000, 'a'), true},
        {"4001 characters", "gedit", "TextArea", "", false, std::string(4001, 'a'), false},
        {"an embedded object in a plain field", "gedit", "TextArea", "", false, object, false},
        {"a long mail body", "Chromium", "TextArea", "https://mail.google.com/mail/u/0/", false,
         std::string(10000, 'm'), true},
        {"an embedded object in a mail body", "Chromium", "TextArea", "https://mail.google.com/mail/u/0/", false, object,
         false},
        {"a chat box takes any length", "Slack", "TextArea", "", false, std::string(6000, 'c'), true},
        {"a keyboard-only field", "gedit", "TextArea", "", true, "short", false},
        {"a terminal", "gnome-terminal", "TextArea", "", false, "ls -la", false},
        {"a Google Docs document", "Chromium", "document", kDocUrl, false, "short", false},
        {"a Notion page in a browser", "Firefox", "TextArea", "https://www.notion.so/Plan-1", false, "short", false},
        {"the Notion program", "Notion", "TextArea", "", false, "short", false},
        {"an office suite's document", "LibreOffice", "TextArea", "", false, "short", false},
        {"an iWork program", "Pages", "TextArea", "", false, "short", false},
    };
    for (const auto& c : cases) {
        client::FocusedField f;
        f.app = c.app;
        f.role = c.role;
        f.url = c.url;
        f.keyboard_only = c.keyboard_only;
        if (std::string_view(c.role) == "TextArea" && std::string_view(c.url).find("mail.google") != std::string_view::npos)
            f.aria_label = "Message Body";
        EXPECT_EQ(allows_whole_text_rewrite(f, c.text), c.whole) << c.name;
    }
    // A character outside the basic plane counts once.
    std::string emoji;
    for (int i = 0; i < 4000; ++i) emoji += "\xF0\x9F\x99\x82";
    client::FocusedField plain;
    plain.app = "gedit";
    plain.role = "TextArea";
    EXPECT_TRUE(allows_whole_text_rewrite(plain, emoji));
    EXPECT_FALSE(allows_whole_text_rewrite(plain, emoji + "x"));
}

TEST(RichComposers, InstructionParagraphs) {
    const std::string instructed = "reply to the client and say we can meet on friday\n\nHi Ana, thanks for the notes.";
    struct Case {
        const char* name;
        const char* app;
        const char* role;
        const char* label;
        const char* url;
        std::string value;
        bool paragraph;
    } cases[] = {
        {"a chat surface", "Slack", "textarea", "Message #general", "", instructed, true},
        {"a web mail body", "Chromium", "textarea", "Message Body", "https://mail.google.com/mail/u/0/", instructed,
         true},
        {"a Google Docs document", "Chromium", "document", "", kDocUrl, instructed, true},
        {"desktop Outlook never", "Outlook", "document", "", "", instructed, false},
        {"a text editor is no such surface", "gedit", "TextArea", "", "", instructed, false},
        {"no blank line", "Slack", "textarea", "", "", "reply to the client\nHi Ana", false},
        {"a first paragraph that asks nothing", "Slack", "textarea", "", "", "Hi Ana\n\nthanks for the notes", false},
        {"a mail reply with a quoted message", "Chromium", "textarea", "Message Body",
         "https://mail.google.com/mail/u/0/",
         instructed + "\n\nOn Mon, 3 Mar 2025 at 10:00, Ana <ana@example.com> wrote:\n> see you", false},
        {"blank", "Slack", "textarea", "", "", "\n\n  ", false},
    };
    for (const auto& c : cases) {
        client::FocusedField f;
        f.app = c.app;
        f.role = c.role;
        f.aria_label = c.label;
        f.url = c.url;
        f.value = c.value;
        EXPECT_EQ(surface::has_instruction_paragraph(f), c.paragraph) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite

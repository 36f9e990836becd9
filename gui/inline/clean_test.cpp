// What is no draft is taken out of a field read: a compose window's hint,
// the mail page reported as the body, a chat window reported as its message
// box, invisible filler.
#include "gui/inline/clean.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::inline_rewrite {
namespace {

using client::FocusedField;

FocusedField gmail_body(std::string value) {
    FocusedField f;
    f.app = "Chromium";
    f.role = "TextArea";
    f.aria_label = "Message Body";
    f.url = "https://mail.google.com/mail/u/0/#inbox?compose=new";
    f.value = std::move(value);
    f.selection_offset = 5;
    f.selection_length = 2;
    f.selected_text = "ab";
    return f;
}

TEST(CleanFieldValue, WhatIsNoDraftIsTakenOut) {
    const std::string zw = "\xE2\x80\x8B";
    const std::string page = "Skip to content\nSearch mail\nConversations\nPrimary\nBo: lunch?";
    struct Case {
        const char* name;
        FocusedField f;
        std::string value, selected, local_context, context;
        std::optional<std::int64_t> offset, length;
    };
    auto superhuman = [](std::string app, std::string role, std::string value) {
        FocusedField f;
        f.app = std::move(app);
        f.role = std::move(role);
        f.value = std::move(value);
        f.local_context = "Tip: hit \xE2\x8C\x98J for AI\nTo: Bo";
        return f;
    };
    auto chat = [](std::string app, std::string value) {
        FocusedField f;
        f.app = std::move(app);
        f.role = "textarea";
        f.value = std::move(value);
        f.selection_offset = 700;
        return f;
    };
    const std::string sidebar = std::string(590, 'x') + " HomeDMs Activityfiles";
    const std::string long_message = std::string(700, 'y');
    auto page_field = gmail_body(page);
    page_field.local_context = "Press / for Help me write\nTo: Ann";
    page_field.context = "Press / for Help me write\nSubject: lunch";
    auto prefixed = gmail_body("Press / for Help me write\n\nHi Ann, see you");
    prefixed.selection_offset = 30;
    std::vector<Case> cases = {
        {"the mail page as the body", page_field, "", "",
         "TEXT CAPTURED FROM THE GMAIL TAB. This is the surrounding PAGE, not the contents of the focused field \xE2\x80\x94 "
         "the compose body the user is writing in is EMPTY. Most of this is the inbox list and the nav rail; ignore it. "
         "The part worth reading is the open compose window, which is rendered near the END of this text and carries the "
         "recipient and the subject line the user has already filled in. Use those to work out who this email is going to "
         "and what it is about, then find the matching Recent activity row for the substance.\n\n" +
             page,
         "Subject: lunch", 0, 0},
        {"one page phrase is not the page", gmail_body("Search mail for the invoice, please"),
         "Search mail for the invoice, please", "ab", "", "", 5, 2},
        {"the hint alone", gmail_body("Press / for Help me write"), "", "", "", "", 0, 0},
        {"the hint above the draft", prefixed, "Hi Ann, see you", "ab", "", "", 3, 2},
        {"Superhuman's hint", superhuman("Superhuman", "TextArea", " tip: hit cmd+J for AI "), "", "", "To: Bo", "", 0, 0},
        {"Superhuman's hint in another program", superhuman("superhuman.exe", "TextArea", "Tip: hit cmd+J for AI"),
         "Tip: hit cmd+J for AI", "", "Tip: hit \xE2\x8C\x98J for AI\nTo: Bo", "", std::nullopt, std::nullopt},
        {"a chat window as the message box", chat("Slack", sidebar), "", "", "", "", 0, 0},
        {"a long chat message", chat("Slack", long_message), long_message, "", "", "", 700, std::nullopt},
        {"a chat window with filler", chat("Discord", std::string(598, 'z') + zw + zw + zw), "", "", "", "", 0, 0},
        {"a sidebar word in a short message", chat("Slack", "see the threads tab"), "see the threads tab", "", "", "",
         700, std::nullopt},
        {"filler only", chat("gedit", zw + " " + zw), "", "", "", "", 0, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        clean_field_value(c.f);
        EXPECT_EQ(c.f.value, c.value);
        EXPECT_EQ(c.f.selected_text, c.selected);
        EXPECT_EQ(c.f.local_context, c.local_context);
        EXPECT_EQ(c.f.context, c.context);
        EXPECT_EQ(c.f.selection_offset, c.offset);
        EXPECT_EQ(c.f.selection_length, c.length);
    }
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite

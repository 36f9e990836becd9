// Which kind of surface a focused field of another application is. Pure
// tests on the strings the daemon reports for the field; they read nothing
// else and keep no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gui/client/inline_calls.h"

namespace tarnwick::gui::surface {

// The host of a page address: trimmed, after "://", before the first "/",
// after the last "@", before the first ":", ASCII lower-cased; none when
// nothing is left.
std::optional<std::string> url_host(std::string_view address);

// Whether a piece of the title, cut at "-", "|", "·", "–" and "—" and trimmed,
// is `word` (lower-case) or starts with it followed by a space or a colon.
bool title_has_segment(std::string_view title, std::string_view word);

// Mail clients that draw their window with web content, by name.
bool is_mail_client_app(std::string_view app);
// The application draws its interface with web content: a browser, a
// desktop program built on web technology, a listed mail client, Outlook.
bool classify_app(std::string_view app);
// A Notion page (never Notion Mail), and the editable body of one.
bool is_notion(std::string_view app, std::string_view url, std::string_view title);
bool is_notion_body(std::string_view app, std::string_view role, std::string_view url, std::string_view title);

// The message body of a compose view in webmail: Gmail and other webmail
// pages, Outlook on the web, Groove, or a web-content application whose
// field is labelled as a message body.
bool is_webmail_compose_body(std::string_view app, std::string_view role, std::string_view aria_label,
                             std::string_view url, std::string_view title);
// X (formerly Twitter), by its address or its window title.
bool is_x_surface(std::string_view url, std::string_view title);

// Chat and assistant applications by name.
bool is_messaging_app(std::string_view app);

// A LinkedIn page (by address or title).
bool is_linkedin_surface(std::string_view url, std::string_view title);
// Notion Mail (its application or its web pages).
bool is_notion_mail(std::string_view app, std::string_view url, std::string_view title);

// A field labelled "write a message", in English or Swedish.
bool has_write_message_label(std::string_view label);

// LinkedIn's message composer (not its search boxes).
bool is_linkedin_message_box(std::string_view url, std::string_view title, std::string_view role,
                             std::string_view label);

// Discord's message composer, in its desktop program or on its web pages:
// a text area labelled "Message" and the channel or the person.
bool is_discord_composer(std::string_view app, std::string_view role, std::string_view label, std::string_view url,
                         std::string_view title);
// The chat of an AI assistant, by its program or its web page.
bool is_assistant_chat(std::string_view app, std::string_view url);

// A rich editor (document, mail body, chat or social composer) whose
// accessible value cannot be trusted to hold a selection word for word.
// The tests run in a fixed order and the first decisive one answers.
bool is_compose_surface(std::string_view app, std::string_view role, std::string_view label, std::string_view url,
                        std::string_view title);

// The field's value holds the user's instruction as a paragraph of its own
// (a chat box, a mail body without a quoted reply, a Google Docs document).
bool has_instruction_paragraph(const client::FocusedField& field);

// The compose body of a Thunderbird-family mail window.
bool is_thunderbird_compose(const client::FocusedField& field);

// The messages program, and its own text box.
bool is_messages_app(std::string_view app);
bool is_messages_textbox(std::string_view app, std::string_view role);

// A chat composer: a promoted keyboard-only message box, a messaging
// application, LinkedIn's message box, or the web pages of Messenger,
// Facebook messages, Slack, Discord, Teams, WhatsApp and Telegram.
bool is_messaging_surface(const client::FocusedField& field);

}  // namespace tarnwick::gui::surface

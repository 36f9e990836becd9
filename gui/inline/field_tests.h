// Pure tests on the focused field of another application, as the daemon
// reads it: does it take typed text, is it a terminal, a document editor, a
// mail compose body, and may a text of it be rewritten as one piece.
#pragma once

#include <cstdint>
#include <string_view>

#include "gui/client/inline_calls.h"

namespace tarnwick::gui::inline_rewrite {

// The element takes typed text, judged by its role (exact case), its
// application and its accessible descriptor.
bool is_text_entry_role(std::string_view role, std::string_view app, std::string_view descriptor);
// Terminal emulators by application name (lower-cased, exact).
bool is_terminal_app(std::string_view app);

bool is_google_docs_target(std::string_view url, std::string_view title);
bool is_google_sheets_or_slides(std::string_view url, std::string_view title);
bool is_iwork_app_name(std::string_view app);

bool is_desktop_mail_app(std::string_view app);
// A web mail page: Gmail by its address or a title segment, or a title
// that names a mail page with an address in it.
bool is_webmail_surface(std::string_view url, std::string_view title);
// The field is on a compose or document surface: the messages text box, a
// web mail body, desktop Outlook, a Thunderbird compose body, Google Docs,
// Sheets or Slides, Notion Mail, a mail client's web-view body, or the
// desktop shell's own windows.
bool is_compose_surface(std::string_view app, std::string_view role, std::string_view aria_label, std::string_view url,
                        std::string_view title);
bool is_mail_body_role(std::string_view role, std::string_view label);
bool is_outlook_body_field(const client::FocusedField& f);
// The body of a mail compose window.
bool is_mail_body_field(const client::FocusedField& f);
// A chat composer by application name.
bool is_chat_app(std::string_view app);

// Whether the field read now (pid `p`, frontmost pid `o`) still belongs to
// the application that had the focus when the input was taken (recorded pid
// `x`, frontmost pid `y`). A value below 1 is unknown.
bool same_app(std::int64_t x, std::int64_t y, std::int64_t p, std::int64_t o);

// The text may be rewritten and replaced as one piece in this field.
bool allows_whole_text_rewrite(const client::FocusedField& f, std::string_view text);

}  // namespace tarnwick::gui::inline_rewrite

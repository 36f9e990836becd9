// Plain facts about another application's focused field, read from the
// names the daemon reports: which web browser it is, whether the field is a
// password field, and whether the field is the message body of a
// Thunderbird-family compose window.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick::text {

// A known web browser, numbered in a fixed order (the browser_kind of the
// program table, programs.h); new browsers may only be added at the end.
using BrowserKind = std::uint8_t;
inline constexpr BrowserKind kNotABrowser = 255;

// The kind of the browser an application name, WM_CLASS or desktop id
// names (find_program), or kNotABrowser.
BrowserKind browser_kind_from_app(std::string_view app);

// The desktop shell's own search and file windows: the file managers and
// the desktop shells of the program table.
bool is_shell_host_app(std::string_view app);

// Thunderbird, Betterbird and their channels.
bool is_thunderbird_family_app(std::string_view app);

// True when an accessible name names a mail message body, in English or in
// one of the mail client's interface languages.
bool is_mail_body_label(std::string_view name);

// The message body of a Thunderbird-family compose window: a web area whose
// page is the compose editor or whose name is a message-body label.
bool is_thunderbird_compose_field(std::string_view app, std::string_view role, std::string_view name,
                                  std::string_view page_address);

}  // namespace tarnwick::text

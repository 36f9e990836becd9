// Links of the program's own scheme ("tarnwick://auth?...") that another
// program or a second start hands over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::gui {

// The deep link of a command line: exactly one argument after the program
// path, and it is a URL of the program's scheme.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args);
bool is_deep_link(std::string_view url);
// The link without its query and fragment, for logs: sign-in links carry
// one-time codes that must not be written anywhere.
std::string deep_link_for_log(std::string_view url);
// "tarnwick://dashboard" opens the dashboard, "tarnwick://dashboard/<page>"
// one of its pages: the page ("" for the last one shown); none for any
// other link. A page name is letters, digits, "-" and "_" only.
std::optional<std::string> dashboard_link_page(std::string_view url);
// A value taken from a link, fit for one log line: control characters and
// backslashes escaped (\n, \xHH), cut after `max` bytes with "…" and the
// full length. A link is outside input: unescaped, it could forge lines of
// the log (which bug reports carry) or make one line of any size.
std::string link_value_for_log(std::string_view value, std::size_t max = 200);

}  // namespace tarnwick::gui

namespace tarnwick::gui {

// The program's desktop entry: its launcher in the desktop's application
// menu (with `icon`, a file path, when given) and the handler through which
// the desktop hands links of the program's scheme to `program`
// ("x-scheme-handler/tarnwick"). Fails for a program path a desktop entry
// cannot carry (a control character, not UTF-8).
Result<std::string> scheme_handler_entry(const std::string& program, const std::string& icon = {});

}  // namespace tarnwick::gui

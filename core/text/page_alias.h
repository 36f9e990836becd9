// End-to-end test pages are served on the loopback interface; a page there
// can pose as a page of another site through its query ("as", "as_path",
// "editor"), so that what the daemon records for the field reads as if the
// field were on that site. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::page_alias {

// %XX escapes decoded and "+" read as a space; an invalid escape stays.
std::string decode_query_value(std::string_view value);

// The https address a loopback page poses as, or none when the address is
// not a loopback page with a usable "as" (and, when given, "as_path").
std::optional<std::string> aliased_url(std::string_view url);

}  // namespace tarnwick::page_alias

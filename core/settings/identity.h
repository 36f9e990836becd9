// The user's display name from the identity file's "Name:" line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::identity {

// The name on the first "Name:" line among the first 10 lines, or nothing
// when that line is blank or says "unknown", or there is no such line.
std::optional<std::string> parse_name_line(std::string_view text);

}  // namespace tarnwick::identity

// Unicode-aware trimming, lower-casing and cutting used by the request
// records (names typed by users or sent by clients).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::mcp {

// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim_white_space(std::string_view s);
// Full Unicode lower case.
std::string unicode_lower(std::string_view s);
// The first `n` code points.
std::string_view truncate_chars(std::string_view s, std::size_t n);

}  // namespace tarnwick::mcp

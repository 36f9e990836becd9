// Small text helpers of the bridge: the Unicode White_Space trim used for
// every file and argument it reads, UTF-8 checks and lossy decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::bridge {

// Removes Unicode White_Space characters from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Every invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view s);

// Cuts to the first `max_code_points` code points of valid UTF-8 text.
std::string first_code_points(std::string_view s, std::size_t max_code_points);

// An optional "+" then one or more ASCII digits, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s);

// An optional "+" or "-" then one or more ASCII digits, within int64.
std::optional<std::int64_t> parse_signed(std::string_view s);

}  // namespace tarnwick::bridge

// Two small text parsers other subsystems share: a clock time of a setting
// ("7:05"), and whether a text has the shape of a person's full name.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace tarnwick::text {

// (hour, minute) of "H:MM" (digits, an optional leading "+"); an unreadable
// text or one out of range gives (default_hour, 45).
std::pair<std::uint32_t, std::uint32_t> parse_clock_time(std::string_view text, std::uint32_t default_hour);

// Two to four words, the first and last capitalised, the ones between
// capitalised or a name particle; no slash, colon, at sign, bar or digit.
bool recipient_name_tokens(std::string_view text);

}  // namespace tarnwick::text

// Decimal number parsing shared by the bridge's readers of files and
// arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::bridge {

// An optional "+" then one or more ASCII digits, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s);

// An optional "+" or "-" then one or more ASCII digits, within int64.
std::optional<std::int64_t> parse_signed(std::string_view s);

}  // namespace tarnwick::bridge

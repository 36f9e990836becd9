// Reading GET parameters from the decoded query map. None of these fail: an
// unreadable number or flag counts as absent, so the route's default applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/server/http_request.h"

namespace tarnwick::server {

std::optional<std::string_view> query_text(const QueryMap& q, std::string_view key);
// True only for "1" and "true".
bool query_flag(std::optional<std::string_view> v);
// Missing gives nothing; "1" or "true" true; anything else false.
std::optional<bool> query_opt_flag(std::optional<std::string_view> v);
// False only for "0" or "false" in any letter case.
bool query_flag_default_true(const QueryMap& q, std::string_view key);
// Digits with an optional '+'; nothing when missing, malformed or too large.
std::optional<std::uint64_t> query_u64(std::optional<std::string_view> v);
// Digits with an optional '+' or '-'; nothing when malformed or out of range.
std::optional<std::int64_t> query_i64(std::optional<std::string_view> v);
std::optional<std::string> query_trimmed(std::optional<std::string_view> v);
// Pieces between commas, empty ones dropped, kept as written.
std::optional<std::vector<std::string>> query_list(std::optional<std::string_view> v);
// Pieces between commas, each trimmed, empty ones dropped.
std::optional<std::vector<std::string>> query_trimmed_list(std::optional<std::string_view> v);

// A number read with its default, then held within [lo, hi].
std::uint64_t query_u64_clamped(const QueryMap& q, std::string_view key, std::uint64_t def, std::uint64_t lo,
                                std::uint64_t hi);

}  // namespace tarnwick::server

// The identity and site label every writer of snapshots computes: the
// content hash used as `snapshot_id`, the address clean-up before hashing and
// the short site label stored as `domain`. Pure; none of them fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::snapshot_key {

// Lower-case hex SHA-256 of `a`, NUL, `b`, NUL and the normalised address
// (nothing when absent).
std::string content_hash_hex(std::string_view a, std::string_view b, const std::optional<std::string>& url);

// Trimmed, fragment cut, tracking query parameters removed.
std::string normalize_url(std::string_view url);

// Whether one query piece (text between two "&") is a tracking parameter.
bool is_tracking_param(std::string_view piece);

// Host label of the address, or a label from the application name; absent
// only for a browser without a usable address.
std::optional<std::string> site_key(const std::optional<std::string>& url, std::string_view app);

// The application name from its executable or bundle name, lower case:
// "Code.exe" -> "code", " WINWORD.EXE " -> "winword", "Safari.app" -> "safari".
std::string app_name_from_exe(std::string_view name);

}  // namespace tarnwick::snapshot_key

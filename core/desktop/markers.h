// What the desktop program can tell about its daemon from outside: the
// database trouble markers the daemon leaves beside its files, and whether a
// reply to GET /health comes from this system's daemon at all. Read only:
// the desktop program never creates or removes a marker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/settings/config.h"

namespace tarnwick::markers {

// ".db-corrupt" in the database's folder; nothing when the database path
// has no parent folder.
std::optional<std::filesystem::path> db_corrupt_marker_path(const std::filesystem::path& db_path);
bool db_corrupt_marker_present(const std::filesystem::path& db_path);
// ".db-io" / ".db-readonly" beside the database, else in the identity
// file's folder. Any existing path counts (a folder too).
bool db_io_marker_present(const config::Config& config);
bool db_readonly_marker_present(const config::Config& config);
// ".db-full", where the daemon leaves it when it gave up starting because the
// disk holding the database has no room (same places as ".db-io").
bool db_full_marker_present(const config::Config& config);

enum class HealthReplyOrigin { Ours, Unnamed, NotOurs };

// Verdict on one /health reply: status 200, a JSON object whose "status" is
// exactly "ok" or "starting", and whose "service" is "tarnwick_d" (Ours) or
// missing (Unnamed); anything else is NotOurs.
HealthReplyOrigin parse_daemon_health(std::uint16_t status, std::string_view body);

// True exactly when the body is the daemon's own error object: a JSON object
// with a string "error" and no members other than "error", "detail", "kind".
bool is_daemon_error_body(std::string_view body);

}  // namespace tarnwick::markers

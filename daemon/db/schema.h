// The schema of tarnwick.db: the ordered steps and the runner that brings
// any file to the current version, the column repair pass, and the
// forward-compatible mode for files written by a newer build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/db/hooks.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::db::schema {

inline constexpr std::uint32_t SCHEMA_VERSION = 67;

// Step i takes a file from version i to i+1.
const std::vector<std::string>& migrations();

// The runner: applies the connection settings, then every missing step (one
// transaction each), then the column repair pass. A file above the current
// version is used forward-compatibly, or refused when its
// min_reader_version says this build is too old. No copy of the file is
// kept: copies in "backups/" beside it are deleted at every start at or
// below the current version, since a copy would keep rows the user has
// since removed (a blacklisted program's captures). Each step is reported through `hooks`
// ("migrating", "vN → vN+1") and the heartbeat kept fresh while they run.
Result<void> migrate(Connection& c, const Hooks& hooks = {});

// The column repair pass.
Result<void> ensure_columns(Connection& c);

Result<bool> table_exists(Connection& c, std::string_view name);
Result<bool> column_exists(Connection& c, std::string_view table, std::string_view column);

// The runner's line filter for one step: PRAGMA lines are dropped, and an
// ALTER TABLE ... ADD COLUMN line whose column exists already is dropped.
Result<std::string> filter_step(Connection& c, std::string_view step_text);

// Reads PRAGMA user_version (an error when negative).
Result<std::uint32_t> user_version(Connection& c);

// Applies steps [from, to) exactly as the runner does (filter, transaction,
// user_version), without settings, backups or the repair pass. The runner
// uses it; tools use it to build a file at an older version.
Result<void> apply_steps(Connection& c, std::uint32_t from, std::uint32_t to, const Hooks& hooks = {});

// Deletes every database copy (".db", any case) in `folder`, newest first.
void prune_backups(const std::filesystem::path& folder);

}  // namespace tarnwick::db::schema

namespace tarnwick::db {

// Takes the writer lock and runs the runner on the writer, reporting
// through the pool's hooks.
Result<void> migrate_logged(Db& db);
// The schema version the open store is at (above this build's when a newer
// build wrote it).
Result<std::uint32_t> store_schema(Db& db);
// The same for the file at `db_file`, read without changing it: none when
// there is no such file or it does not read.
std::optional<std::uint32_t> store_schema_at(const std::filesystem::path& db_file);

}  // namespace tarnwick::db

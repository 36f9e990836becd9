// Opening tarnwick.db: the open ladder with its fault classes, retries and
// marker files, the recovery hand-off for a corrupt file, and the
// maintenance bodies that run after boot (deferred integrity check,
// passive checkpoint, shut-down checkpoint with the clean-exit record).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "daemon/db/checks.h"
#include "daemon/db/hooks.h"
#include "daemon/db/pool.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

inline constexpr std::uint32_t LADDER_VERSION = 2;

struct OpenOptions {
    // The data folder in the user's profile (".tarnwick"), the fallback
    // place of the .db-io and .db-readonly markers. None: no fallback.
    std::optional<std::filesystem::path> profile_data_dir;
    // How the ladder waits between retries (the tests pass a no-op).
    std::function<void(std::chrono::milliseconds)> sleep;
    // Where the open, the repair and the migrations report their phases,
    // heartbeat and analytics events; the pool keeps them for later
    // migrations and the deferred integrity check.
    Hooks hooks;
    // How many readers the pool opens; unset: Db::kReaderCount.
    std::optional<int> readers;
};

// The open ladder. Returns the pool, or the error of the rung that gave up
// (the marker files beside the database tell which).
// The error code of an open refused because a folder stands at the
// database's path.
inline constexpr std::string_view kDbPathIsFolderCode = "db_path_is_folder";
Result<std::shared_ptr<Db>> open(const std::filesystem::path& path, const OpenOptions& opts = {});

// Opens the file, sets the busy timeout, runs the quick check; reports
// "db_open_check" through `hooks`.
std::expected<Connection, Fault> open_check(const std::filesystem::path& path, const Hooks& hooks = {});

bool corrupt_marker_is_terminal(const std::filesystem::path& db_path);

bool write_marker(const std::optional<std::filesystem::path>& path, std::string_view text);
void clear_marker(const std::optional<std::filesystem::path>& path);
std::optional<std::filesystem::path> write_fault_marker(const std::optional<std::filesystem::path>& primary,
                                                        const std::optional<std::filesystem::path>& fallback,
                                                        std::string_view text);
// The marker of that name beside the database (none without a parent).
std::optional<std::filesystem::path> marker_beside(const std::filesystem::path& db_path, std::string_view name);

// Text of the clean-shutdown marker for a file length at a UTC time.
std::string clean_marker_text(std::uint64_t main_len, std::chrono::system_clock::time_point at);

enum class DeferredCheckOutcome { passed, failed, could_not_run };
struct DeferredCheckResult {
    DeferredCheckOutcome outcome;
    std::string text;
};

// One run of the deferred integrity check (only does work in `unverified`);
// damage is reported through the pool's hooks.
DeferredCheckResult deferred_integrity_check(const std::shared_ptr<Db>& db);

// One pass of the periodic passive checkpoint: true when nothing was busy.
Result<bool> passive_checkpoint(Db& db);

// Truncating checkpoint, then the clean-shutdown marker unless this
// session's integrity check found damage (a session whose deferred check has
// not run yet is recorded clean too). Logs everything; returns nothing.
void shutdown_checkpoint(Db& db);

// The last database act of an orderly stop: closes the database for writing
// (every later write throws `Db::WritesClosed`), then the shut-down
// checkpoint and marker with the writer held throughout.
void final_checkpoint(Db& db);

}  // namespace tarnwick::db

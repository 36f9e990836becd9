// Automatic recovery of a damaged database: quarantine copy, recovery
// checkpoint, WAL drop, and the salvage rebuild of every readable row into a
// fresh file. Runs on the boot path before the pool exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/db/hooks.h"
#include "daemon/db/salvage_report.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

struct HealOutcome {
    enum class Kind { recovered, salvaged } kind;
    Connection conn;              // checked connection of the final file
    std::string how;              // "checkpoint", "wal-drop" or "salvage"
    std::uint64_t recovered_rows = 0;  // salvage only
    SalvageReport report;              // salvage only
};

// Reports its stages ("repairing") and heartbeat through `hooks`.
Result<HealOutcome> auto_heal(const std::filesystem::path& path, const Hooks& hooks = {});

// Removes all but the `keep` newest "corrupt-*" folders in `folder`.
void prune_quarantine(const std::filesystem::path& folder, std::size_t keep);

Result<HealOutcome> salvage_rebuild(const std::filesystem::path& path, const Error& first_corruption,
                                    const Hooks& hooks = {});

void remove_db_files(const std::filesystem::path& path);
// The database file is there with nothing in it (0 bytes) and no write-ahead
// log holds frames for it.
bool store_found_empty(const std::filesystem::path& path);
std::string readonly_uri(const std::filesystem::path& path);
std::vector<std::string> salvage_tables(Connection& c);
std::vector<std::string> table_columns(Connection& c, std::string_view schema, std::string_view table);

}  // namespace tarnwick::db

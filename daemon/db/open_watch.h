// What the open ladder tells its caller beyond the pool, and the reading of
// the disk's room it decides a full disk by. Kept apart from open.h, which
// nearly every database user includes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"
#include "daemon/db/disk_space.h"
#include "daemon/db/open.h"
#include "daemon/db/salvage_report.h"

namespace tarnwick::db {

struct OpenWatch {
    // Reads the free space of the database's disk (statvfs when unset).
    FreeSpaceReader free_space;
    // Told what a salvage of a damaged file kept and lost, when this open
    // had to run one.
    std::function<void(const SalvageReport&)> on_salvage;
};

// The open ladder of open.h, watched. A failure on a full disk (little room
// left, or SQLite reporting the disk full) is given up after three attempts
// 1.5 s apart with the error code "disk_full" and the free space in its
// message, and leaves the marker ".db-full".
Result<std::shared_ptr<Db>> open(const std::filesystem::path& path, const OpenOptions& opts, const OpenWatch& watch);

}  // namespace tarnwick::db

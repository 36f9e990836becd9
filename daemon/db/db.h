// Entry point of the database layer for the rest of the daemon.
//
//   auto db = tarnwick::db::open_database(data_dir, {});   // ladder + schema
//   db.value()->write([&](Connection& c) { ... });          // on a blocking thread
//
// Everything here blocks; async code runs it through the blocking pool.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "daemon/db/checks.h"
#include "daemon/db/open.h"
#include "daemon/db/pool.h"
#include "daemon/db/schema.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

inline constexpr const char* kDatabaseFileName = "tarnwick.db";

// Opens <data_dir>/tarnwick.db through the open ladder, then brings its
// schema to the current version on the writer. The boot sequence may call
// the two halves (open, migrate_logged) itself to report its phases.
Result<std::shared_ptr<Db>> open_database(const std::filesystem::path& data_dir, const OpenOptions& opts = {});

}  // namespace tarnwick::db

// The drain of working memory once an hour's chronicle covers it.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

// Deletes the working-memory rows added strictly before `cutoff`.
Result<void> drain_working_memory(Connection& c, std::int64_t cutoff);

}  // namespace tarnwick::db

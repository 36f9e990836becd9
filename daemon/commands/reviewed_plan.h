// `tarnwick_d --replace-inferred-work FILE`: a one-shot run that replaces the
// inferred work items of the live database by a reviewed rebuild plan and
// exits. The boot calls it after the database open and before migrations,
// with no task started and no API route served.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "daemon/work/rebuild.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::reviewed_plan {

// Applies the plan on the write lane with the current time.
Result<work_rebuild::RebuildReport> apply_reviewed_plan(db::Db& db, const work_rebuild::Plan& plan,
                                                        const Clock& clock = system_clock());

// Reads and applies the plan file; the report as one line of JSON
// (newline-terminated) to print, or the error that ends the run.
Result<std::string> run(db::Db& db, const std::optional<std::filesystem::path>& plan_file,
                        const Clock& clock = system_clock());

}  // namespace tarnwick::reviewed_plan

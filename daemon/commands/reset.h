// "Delete all data": removes everything the daemon has learned (database and
// its side files, vector index, identity, digests and derived markers) so
// that it starts as if freshly installed. Settings, sign-in and the API token
// stay; the daily log files stay but are emptied, since their lines carry
// captured titles and addresses.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace tarnwick::reset {

struct WipePaths {
    std::filesystem::path db_path;
    std::filesystem::path identity_path;
    // The data folder ~/.tarnwick (".seed-consent" lives there).
    std::filesystem::path data_dir;
};

// Removes every target; an absent one is no error. The first target that
// exists but cannot be removed ends the wipe with
// "failed to remove <path>: <cause>"; a second run removes what the first
// left. Returns the number of entries removed.
Result<std::size_t> wipe_state(const WipePaths& paths);

// Empties the daemon's daily log files (`tarnwick.log.*`) in `log_dir`,
// leaving every other file of the folder alone (it may be one of the user's
// own). A file still being written goes on from its new start. Returns the
// number of files emptied; the first that cannot be ends it with
// "failed to empty <path>: <cause>".
Result<std::size_t> empty_log_files(const std::filesystem::path& log_dir);

}  // namespace tarnwick::reset

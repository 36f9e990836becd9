// "Delete all data": removes everything the daemon has learned (database and
// its side files, vector index, identity, digests and derived markers) so
// that it starts as if freshly installed. Settings, sign-in, the API token
// and the logs stay.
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

}  // namespace tarnwick::reset

// Atomic writes of the small files that several processes share (the
// session, the API token). Each writer uses a temporary file of its own, so
// two writers that race can never mix their bytes.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "base/result.h"

namespace tarnwick::private_file {

// Replaces `path` with `bytes` (created with `mode`): a uniquely named
// sibling is written, flushed and renamed over it.
Result<void> replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Creates `path` holding `bytes` only if it does not exist yet, all at once:
// nobody ever sees it empty or half written. Fails with code "exists" when
// another writer was first.
Result<void> create_new(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace tarnwick::private_file

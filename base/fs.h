// File helpers shared by every part of the system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick {

// Writes `bytes` to `path` so that a reader sees either the old file or the
// whole new one, never a torn mix: the data goes to "<path>.tmp", is flushed
// to disk, and is renamed over `path`; the folder is flushed too. `mode`, when
// given, is applied to the temporary file before any byte is written, so a
// secret is never readable by others even for an instant. Missing parent
// folders are created.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               std::optional<std::filesystem::perms> mode = std::nullopt);

// Reads a whole file. A missing file fails with code "not_found".
Result<std::string> read_file(const std::filesystem::path& path);

// The temporary sibling used by write_file_atomic: "<path>.tmp".
std::filesystem::path temp_sibling(const std::filesystem::path& path);

}  // namespace tarnwick

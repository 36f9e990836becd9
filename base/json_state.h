// Small JSON state files ("<name>.json") that many features keep.
//
// Writes are atomic (see write_file_atomic). A file that does not parse is
// moved aside to "<name>.json.broken" (replacing an older one) so the feature
// starts again from its default without losing the evidence, and the broken
// file is reported once, not at every read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace tarnwick {

enum class JsonStateOutcome { loaded, missing, quarantined };

// Reads `path`. A missing file yields `fallback`; an unreadable or unparsable
// one is moved to "<path>.broken" and yields `fallback` as well. When given,
// `outcome` says which happened and `problem` why a file was quarantined.
nlohmann::json load_json_state(const std::filesystem::path& path, const nlohmann::json& fallback,
                               JsonStateOutcome* outcome = nullptr, std::string* problem = nullptr);

// Writes `value` (pretty-printed) to "<path>.tmp", flushes and renames it over
// `path`. `mode` as in write_file_atomic (owner-only for files with secrets).
Result<void> save_json_state(const std::filesystem::path& path, const nlohmann::json& value,
                             std::optional<std::filesystem::perms> mode = std::nullopt);

// "<path>.broken", where an unparsable state file is moved.
std::filesystem::path broken_sibling(const std::filesystem::path& path);

}  // namespace tarnwick

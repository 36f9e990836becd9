// The installation's anonymous analytics id, kept in "telemetry-id.txt"
// beside the identity file and shared by the daemon and the desktop program,
// so that both describe the same installation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::config {
struct Config;
}

namespace tarnwick::analytics {

// "telemetry-id.txt" in the folder of the configured identity file.
std::filesystem::path id_file(const config::Config& cfg);

// Whether `text` is a UUID in one of its usual spellings: 32 hex digits,
// the 36-character hyphenated form, the 38-character braced form or the
// 45-character "urn:uuid:" form.
bool is_uuid(std::string_view text);

struct LoadedId {
    std::string id;
    // Why a new id could not be kept in the file (it is still used).
    std::optional<std::string> write_error;
};

// The trimmed content of `file` when it is readable UTF-8 and not blank.
// Otherwise the trimmed `hint` when it is a UUID, with or without a leading
// "anon-", or else "anon-" and a new version-4 UUID; the chosen id is
// written to the file (its folder created first).
LoadedId load_or_create_id(const std::filesystem::path& file, std::optional<std::string_view> hint = std::nullopt);

}  // namespace tarnwick::analytics

// What opt-in rewrite feedback keeps on disk: the outbox folder of queued
// examples (one file per example, waiting for upload) and the sharing
// preference, with their readers, atomic writers and the queue admission.
// Callers hold the outbox lock around every use (see state.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/api/rewrite_example.h"

namespace tarnwick::redact {
class Redactor;
}

namespace tarnwick::feedback {

inline constexpr std::size_t kOutboxCap = 50;
inline constexpr std::uintmax_t kPendingFileLimit = 2'101'248;
inline constexpr std::int64_t kObservationWindow = 1'200;
inline constexpr std::string_view kQueueFull = "The feedback queue is full. Try again after it has uploaded.";

struct Pending {
    api::RewriteExample example;
    std::string mode;  // "automatic" or "manual"
    std::int64_t queued_at = 0;
    std::int64_t next_attempt = 0;
    std::uint32_t attempts = 0;
};

struct Preference {
    std::string owner;
    bool enabled = false;
    std::int64_t enabled_since = 0;  // Unix milliseconds

    // Automatic sharing is on for the example's owner and the example
    // started at or after sharing was turned on.
    bool covers(const api::RewriteExample& e) const;
};

// `log_dir` / "rewrite-feedback".
std::filesystem::path outbox_dir(const std::filesystem::path& log_dir);
// "example-<rewrite_id>.json" in the folder.
std::filesystem::path outbox_file_path(const std::filesystem::path& dir, std::string_view rewrite_id);
// Entries ("example-*.json") in byte order of their names; empty when the
// folder is missing or unreadable.
std::vector<std::filesystem::path> list_outbox(const std::filesystem::path& dir);
// Nothing for a missing, oversized or unreadable file.
std::optional<Pending> read_pending(const std::filesystem::path& path);
std::string serialize_pending(const Pending& p);
// Writes through a ".tmp" sibling flushed and renamed over the target.
Result<void> write_pending(const std::filesystem::path& path, const Pending& p);
// Admits an example: a new entry (refused when 50 are queued), or for a
// manual share of a queued one, that entry made manual and due at once.
Result<void> enqueue_example(const std::filesystem::path& dir, api::RewriteExample example, const std::string& mode,
                             std::int64_t now);
// The preference; sharing off when the file is missing or does not read.
Preference read_preference(const std::filesystem::path& dir);
Result<void> write_preference(const std::filesystem::path& dir, const Preference& p);

// Writes `bytes` atomically to `target` through its ".tmp" sibling.
Result<void> write_atomic(const std::filesystem::path& target, const std::string& bytes);

// Redacts every string of the value in place; true when one changed.
bool redact_json_strings(nlohmann::json& value, const redact::Redactor& redactor);

}  // namespace tarnwick::feedback

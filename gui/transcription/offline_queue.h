// The offline queue of dictations: a recording that could not be
// transcribed live is kept on disk as raw samples (`<id>.pcm`, 24 kHz mono
// 16-bit little-endian) and a small JSON record (`<id>.json`), to be sent
// again when the service is back. The record is written last, so a pair is
// seen only once it is whole.
//
// Only ids of the dictation session form (a lower-case version-4 UUID) that
// equal their file's name are accepted, so every path stays inside the
// queue folder. A record or recording that cannot be read is never deleted:
// it is moved to the folder's `aside/` and reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::gui::transcription::queue {

inline constexpr std::size_t kMaxItems = 20;
inline constexpr std::uint64_t kMaxBytes = 104857600;  // 100 MiB of samples

struct QueuedMeta {
    std::string session_id;
    std::int64_t recorded_at = 0;  // seconds since the Unix epoch
    std::string app;
    std::uint64_t recording_ms = 0;
    std::string reason;  // "commit_failed", "offline_at_start", "no_completion"
    std::uint32_t attempts = 0;
    bool operator==(const QueuedMeta&) const = default;
};

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower-case hex.
bool valid_id(std::string_view id);

// Compact JSON, keys in the record's order.
std::string encode(const QueuedMeta& m);
// The object form (any key order, unknown keys ignored, no repeated keys,
// `attempts` optional) or the array form; none for anything else.
std::optional<QueuedMeta> decode(std::string_view text);

struct Listing {
    std::vector<QueuedMeta> items;              // oldest first
    std::vector<std::filesystem::path> broken;  // records that cannot be used
};
// The folder's pairs. A record that does not decode, names another id than
// its file, or whose samples are missing is listed as broken; a sample file
// without a record is broken once it is older than `torn_after` (a save in
// progress writes its record moments later).
Listing list(const std::filesystem::path& dir,
             std::chrono::seconds torn_after = std::chrono::seconds(120));

// Writes one pair. Errors: "invalid session id", "queue full ({n} items,
// {m} MB)", or the system's text (nothing of the pair is left visible then).
Result<void> save(const std::filesystem::path& dir, const QueuedMeta& meta, std::span<const std::int16_t> samples);
// Rewrites the record (the drain's attempt count).
Result<void> update(const std::filesystem::path& dir, const QueuedMeta& meta);
// The samples of a pair; an error when they cannot be read.
Result<std::vector<std::int16_t>> read_samples(const std::filesystem::path& dir, const std::string& id);
// Deletes a pair (after its transcript arrived, or it was given up).
void remove_saved(const std::filesystem::path& dir, const std::string& id);
// Moves a file (and its partner of the pair) into `aside/`; the new place.
Result<std::filesystem::path> set_aside(const std::filesystem::path& dir, const std::filesystem::path& file);

}  // namespace tarnwick::gui::transcription::queue

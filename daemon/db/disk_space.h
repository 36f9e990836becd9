// How much room the disk holding the database has left, and whether that
// counts as full: SQLite needs room for the write-ahead log and its index
// before it can even open the file for writing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace tarnwick::db {

struct FreeSpace {
    std::uint64_t available = 0;  // bytes this user may still write
    std::uint64_t total = 0;      // bytes of the whole filesystem
};

// Below this many bytes available the disk is full for the database.
inline constexpr std::uint64_t kFullBelow = 1024 * 1024;

// The free space of the filesystem holding `path` (statvfs); none when it
// cannot be read.
std::optional<FreeSpace> free_space(const std::filesystem::path& path);

// Why nothing can be written at `path` (a file or folder; a missing file is
// judged by its folder): "it is on a read-only filesystem" or "this user
// may not write to it"; none when it can be written.
std::optional<std::string> read_only_reason(const std::filesystem::path& path);

// The reading used by the open and by /health; tests replace it.
using FreeSpaceReader = std::function<std::optional<FreeSpace>(const std::filesystem::path&)>;

inline bool is_full(const FreeSpace& s) { return s.available < kFullBelow; }

// The free space as /health reports it. A client may ask many times a
// second (over a kept connection) while the room changes slowly, so a
// reading with plenty of room serves for a second; with less room than
// kKeptAbove every ask reads the disk, so filling up and freeing room are
// seen at once.
class KeptFreeSpace {
public:
    static constexpr std::uint64_t kKeptAbove = 256ull * 1024 * 1024;
    static constexpr std::chrono::seconds kKeptFor{1};

    KeptFreeSpace(std::filesystem::path path, FreeSpaceReader read);
    std::optional<FreeSpace> get(std::chrono::steady_clock::time_point now);

private:
    const std::filesystem::path path_;
    const FreeSpaceReader read_;
    Mutex mu_;
    std::optional<FreeSpace> kept_ GUARDED_BY(mu_);
    std::chrono::steady_clock::time_point read_at_ GUARDED_BY(mu_);
};

// "512 KB", "3.4 MB", "1.2 GB" (powers of 1024, one decimal from MB on).
std::string size_text(std::uint64_t bytes);
// "12 KB free of 2.0 MB".
std::string free_space_text(const FreeSpace& s);

}  // namespace tarnwick::db

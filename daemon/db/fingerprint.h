// A description of the database files as the file system shows them,
// without SQLite: lengths of the file and its -wal/-shm companions and what
// the 100-byte header says about page size and page count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/db/hooks.h"

namespace tarnwick::db {

struct DbFingerprint {
    std::optional<std::uint64_t> file_len;
    std::optional<std::uint64_t> wal_len;
    std::optional<std::uint64_t> shm_len;
    bool is_sqlite = false;
    std::optional<std::uint32_t> page_size;
    bool wal_format = false;
    std::optional<std::uint32_t> header_pages;
    bool header_pages_valid = false;

    // file_len / page_size rounded up, when both are known and page_size > 0.
    std::optional<std::uint64_t> file_pages() const;
    // "missing", "not-a-db", ..., "consistent".
    std::string shape() const;
    // The one-line text form used in log events.
    std::string text() const;
};

DbFingerprint fingerprint(const std::filesystem::path& path);

// The eight analytics properties of a corruption event.
Properties corruption_properties(const DbFingerprint& fp, std::string_view error_text);

}  // namespace tarnwick::db

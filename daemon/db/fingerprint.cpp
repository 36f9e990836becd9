#include "daemon/db/fingerprint.h"

#include "base/debug_text.h"

#include <array>
#include <cstring>
#include <fstream>
#include <system_error>

namespace tarnwick::db {

namespace fs = std::filesystem;

namespace {
std::optional<std::uint64_t> size_of(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    auto n = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
template <class T>
std::string opt(const std::optional<T>& v) {
    return debug_text(v);
}
}  // namespace

std::optional<std::uint64_t> DbFingerprint::file_pages() const {
    if (!file_len || !page_size || *page_size == 0) return std::nullopt;
    return (*file_len + *page_size - 1) / *page_size;
}

std::string DbFingerprint::shape() const {
    if (!file_len) return "missing";
    if (!is_sqlite) return "not-a-db";
    if (!page_size || *page_size == 0 || !header_pages) return "unreadable-header";
    if (!header_pages_valid) return "header-unverified";
    std::uint64_t fp = *file_pages();
    bool wal_frames = wal_len && *wal_len > 32;
    if (fp < *header_pages) return wal_frames ? "short-file-wal-present" : "short-file-no-wal";
    if (fp > *header_pages) return "oversized-file";
    return wal_frames ? "consistent-wal-present" : "consistent";
}

std::string DbFingerprint::text() const {
    return "shape=" + shape() + " file_len=" + opt(file_len) + " page_size=" + opt(page_size) +
           " header_pages=" + opt(header_pages) + (header_pages_valid ? "" : "(unverified)") +
           " file_pages=" + opt(file_pages()) + " wal_len=" + opt(wal_len) + " shm_len=" + opt(shm_len);
}

DbFingerprint fingerprint(const fs::path& path) {
    DbFingerprint f;
    f.file_len = size_of(path);
    f.wal_len = size_of(fs::path(path.string() + "-wal"));
    f.shm_len = size_of(fs::path(path.string() + "-shm"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return f;
    std::array<unsigned char, 100> h{};
    in.read(reinterpret_cast<char*>(h.data()), 100);
    if (in.gcount() < 100) return f;
    if (std::memcmp(h.data(), "SQLite format 3\0", 16) != 0) return f;
    f.is_sqlite = true;
    std::uint32_t ps = (std::uint32_t(h[16]) << 8) | h[17];
    f.page_size = ps == 1 ? 65536u : ps;
    f.wal_format = h[18] == 2 && h[19] == 2;
    f.header_pages = be32(&h[28]);
    f.header_pages_valid = be32(&h[92]) == be32(&h[24]) && be32(&h[28]) != 0;
    return f;
}

Properties corruption_properties(const DbFingerprint& fp, std::string_view err) {
    std::string kind = "other";
    if (err.find("PRAGMA quick_check failed") != std::string_view::npos)
        kind = "pragma-errored";
    else if (err.find("Database failed integrity check") != std::string_view::npos)
        kind = "quick-check-row";
    else if (err.find("Database open failed") != std::string_view::npos)
        kind = "open-failed";
    auto num = [](const auto& v) { return v ? std::to_string(*v) : std::string(); };
    return {
        {"shape", fp.shape()},
        {"error_kind", kind},
        {"ladder", "2"},
        {"header_pages", num(fp.header_pages)},
        {"file_pages", num(fp.file_pages())},
        {"page_size", num(fp.page_size)},
        {"wal_len", num(fp.wal_len)},
        {"shm_present", fp.shm_len ? "true" : "false"},
    };
}

}  // namespace tarnwick::db

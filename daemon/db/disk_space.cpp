#include "daemon/db/disk_space.h"

#include <unistd.h>

#include <cerrno>

#include <sys/statvfs.h>

#include <cstdio>

namespace tarnwick::db {

std::optional<FreeSpace> free_space(const std::filesystem::path& path) {
    struct statvfs s {};
    // The database file may not exist yet: its folder tells the same disk.
    std::filesystem::path at = path;
    std::error_code ec;
    if (!std::filesystem::exists(at, ec) && at.has_parent_path()) at = at.parent_path();
    if (::statvfs(at.c_str(), &s) != 0) return std::nullopt;
    const std::uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
    return FreeSpace{static_cast<std::uint64_t>(s.f_bavail) * unit, static_cast<std::uint64_t>(s.f_blocks) * unit};
}

std::optional<std::string> read_only_reason(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    std::error_code ec;
    if (!std::filesystem::exists(at, ec) && at.has_parent_path()) at = at.parent_path();
    struct statvfs s {};
    if (::statvfs(at.c_str(), &s) == 0 && (s.f_flag & ST_RDONLY) != 0) return std::string("it is on a read-only filesystem");
    if (::access(at.c_str(), W_OK) != 0) {
        if (errno == EROFS) return std::string("it is on a read-only filesystem");
        if (errno == EACCES || errno == EPERM) return std::string("this user may not write to it");
    }
    return std::nullopt;
}

KeptFreeSpace::KeptFreeSpace(std::filesystem::path path, FreeSpaceReader read)
    : path_(std::move(path)), read_(std::move(read)) {}

std::optional<FreeSpace> KeptFreeSpace::get(std::chrono::steady_clock::time_point now) {
    MutexLock lock(mu_);
    if (kept_ && kept_->available >= kKeptAbove && now >= read_at_ && now - read_at_ < kKeptFor) return kept_;
    kept_ = read_(path_);
    read_at_ = now;
    return kept_;
}

std::string size_text(std::uint64_t bytes) {
    char buf[32];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024ull * 1024) {
        std::snprintf(buf, sizeof buf, "%llu KB", static_cast<unsigned long long>(bytes / 1024));
    } else if (bytes < 1024ull * 1024 * 1024) {
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024));
    } else {
        std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
    }
    return buf;
}

std::string free_space_text(const FreeSpace& s) { return size_text(s.available) + " free of " + size_text(s.total); }

}  // namespace tarnwick::db

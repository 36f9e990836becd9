#include "daemon/db/read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/thread_name.h"

namespace tarnwick::db {

namespace {

// One request to the kernel: small enough that a stop is seen soon, large
// enough that the disk reads long runs.
constexpr off_t kSlice = off_t{32} << 20;

}  // namespace

bool read_ahead_fits(std::uint64_t file_bytes, std::optional<std::uint64_t> available_bytes) {
    return available_bytes && file_bytes > 0 && file_bytes <= *available_bytes / 2;
}

std::optional<std::uint64_t> memory_available() {
    std::ifstream in("/proc/meminfo");
    std::string key, unit;
    std::uint64_t kb = 0;
    while (in >> key >> kb) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return kb * 1024;
    }
    return std::nullopt;
}

ReadAhead::ReadAhead(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !read_ahead_fits(static_cast<std::uint64_t>(st.st_size), memory_available())) {
        ::close(fd);
        return;
    }
    const off_t size = st.st_size;
    thread_ = std::thread([this, fd, size] {
        name_this_thread("db-read-ahead");
        for (off_t at = 0; at < size && !stop_.load(std::memory_order_relaxed); at += kSlice)
            if (::posix_fadvise(fd, at, kSlice, POSIX_FADV_WILLNEED) != 0) break;
        ::close(fd);
    });
}

ReadAhead::~ReadAhead() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
}

}  // namespace tarnwick::db

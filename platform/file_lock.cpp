#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tarnwick::platform {
namespace fs = std::filesystem;

namespace {
Result<int> open_lock_file(const fs::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        return fail("cannot open lock file " + path.string() + ": " + std::strerror(err),
                    err == EACCES ? "access_denied" : "io");
    }
    return fd;
}
}  // namespace

Result<FileLock> FileLock::try_lock(const fs::path& path) {
    int fd = TW_TRY(open_lock_file(path));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return fail(path.string() + " is held by another process", "busy");
        return fail("cannot lock " + path.string() + ": " + std::strerror(err), "io");
    }
    return FileLock(fd, path);
}

Result<FileLock> FileLock::lock(const fs::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto wait = std::chrono::milliseconds(2);
    for (;;) {
        auto r = try_lock(path);
        if (r || !r.error().is("busy")) return r;
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("timed out waiting for " + path.string(), "timeout");
        std::this_thread::sleep_for(wait);
        wait = std::min(wait * 2, std::chrono::milliseconds(50));
    }
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        o.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tarnwick::platform

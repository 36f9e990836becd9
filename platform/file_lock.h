// A whole-file lock across processes (advisory, like the desktop OS's
// exclusive file locks). The lock belongs to the open file: it is released
// when the FileLock is destroyed or the process dies, so a crashed holder can
// never leave it stuck.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/result.h"

namespace tarnwick::platform {

class FileLock {
public:
    // Takes the lock at once or fails with code "busy". The file (and its
    // folder) is created if missing; its content is left alone.
    static Result<FileLock> try_lock(const std::filesystem::path& path);
    // Waits up to `timeout` for the lock; fails with code "timeout".
    static Result<FileLock> lock(const std::filesystem::path& path, std::chrono::milliseconds timeout);

    FileLock(FileLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
    FileLock& operator=(FileLock&& o) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // The open descriptor, for holders that also keep data in the file
    // (such as the owner's process id).
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

private:
    FileLock(int fd, std::filesystem::path p) : fd_(fd), path_(std::move(p)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace tarnwick::platform

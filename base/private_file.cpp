#include "base/private_file.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace stdfs = std::filesystem;

namespace tarnwick::private_file {

namespace {

Error errno_error(const std::string& what, int err) {
    return Error(fmt::format("{}: {}", what, std::strerror(err)), err == EEXIST ? "exists" : "io");
}

void fsync_dir(const stdfs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Writes a fresh temporary sibling and returns its path.
Result<stdfs::path> write_temp(const stdfs::path& path, std::string_view bytes, mode_t mode) {
    std::error_code ec;
    if (path.has_parent_path()) {
        stdfs::create_directories(path.parent_path(), ec);
        if (ec) return fail(Error(fmt::format("creating {}: {}", path.parent_path().string(), ec.message()), "io"));
    }
    unsigned char r[6];
    if (RAND_bytes(r, sizeof r) != 1) {
        for (auto& b : r) b = static_cast<unsigned char>(::getpid() ^ reinterpret_cast<std::uintptr_t>(&b));
    }
    stdfs::path tmp = path;
    tmp += fmt::format(".{}.{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}.tmp", ::getpid(), r[0], r[1], r[2], r[3], r[4], r[5]);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(errno_error("writing " + tmp.string(), errno));
    std::string_view left = bytes;
    int err = 0;
    while (!left.empty()) {
        ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return fail(errno_error("writing " + tmp.string(), err));
    }
    return tmp;
}

}  // namespace

Result<void> replace(const stdfs::path& path, std::string_view bytes, mode_t mode) {
    auto tmp = TW_TRY(write_temp(path, bytes, mode));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(errno_error(fmt::format("renaming {} -> {}", tmp.string(), path.string()), err));
    }
    fsync_dir(path.parent_path());
    return {};
}

Result<void> create_new(const stdfs::path& path, std::string_view bytes, mode_t mode) {
    auto tmp = TW_TRY(write_temp(path, bytes, mode));
    int rc = ::link(tmp.c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) return fail(errno_error("creating " + path.string(), err));
    fsync_dir(path.parent_path());
    return {};
}

}  // namespace tarnwick::private_file

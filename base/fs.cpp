#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

Error errno_error(std::string what, const fs::path& p, int err) {
    std::string code = err == ENOENT ? "not_found" : (err == EACCES || err == EPERM) ? "access_denied" : "io";
    return Error(what + " " + p.string() + ": " + std::strerror(err), code);
}

Result<void> write_all(int fd, std::string_view bytes, const fs::path& p) {
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error("cannot write", p, errno));
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

void fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

fs::path temp_sibling(const fs::path& path) {
    fs::path t = path;
    t += ".tmp";
    return t;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, std::optional<fs::perms> mode) {
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail("cannot create folder " + path.parent_path().string() + ": " + ec.message(), "io");
    }
    const fs::path tmp = temp_sibling(path);
    const mode_t create_mode = mode ? static_cast<mode_t>(*mode) : 0644;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode);
    if (fd < 0) return fail(errno_error("cannot create", tmp, errno));
    // An existing temporary file keeps its old mode; force the one asked for.
    if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(errno_error("cannot set mode of", tmp, err));
    }
    auto w = write_all(fd, bytes, tmp);
    if (w && ::fsync(fd) != 0) w = fail(errno_error("cannot flush", tmp, errno));
    if (::close(fd) != 0 && w) w = fail(errno_error("cannot close", tmp, errno));
    if (!w) {
        ::unlink(tmp.c_str());
        return w;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(errno_error("cannot rename over", path, err));
    }
    fsync_dir(path.parent_path());
    return {};
}

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_error("cannot open", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(errno_error("cannot read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace tarnwick

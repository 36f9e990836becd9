#include "daemon/registration/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/fs.h"
#include "base/unicode.h"

namespace tarnwick::registration {

namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    return !ec && fs::exists(st);
}

bool holds_client_files(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename() != "skills") return true;
        std::error_code sk;
        for (auto s = fs::directory_iterator(it->path(), sk); !sk && s != fs::directory_iterator(); s.increment(sk))
            if (s->path().filename() != "tarnwick") return true;
    }
    return false;
}

std::string path_text(const fs::path& path) { return text::from_utf8_lossy(path.native()); }

Error system_error(std::string what, std::error_code ec) {
    return Error(ec.message()).context(std::move(what));
}

Result<std::string> read_utf8(const fs::path& path) {
    const auto reading = "reading " + path_text(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return fail(Error(std::generic_category().message(err), "not_found").context(reading));
        return fail(system_error(reading, {err, std::generic_category()}));
    }
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(system_error(reading, {err, std::generic_category()}));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!text::is_valid_utf8(out)) return fail(Error("stream did not contain valid UTF-8").context(reading));
    return out;
}

Result<void> replace_file(const fs::path& path, std::string_view bytes) {
    const auto writing = "writing " + path_text(path);
    std::error_code ec;
    fs::path target = path;
    if (fs::is_symlink(path, ec)) {
        target = fs::weakly_canonical(path, ec);
        if (ec) return fail(system_error(writing, ec));
    }
    std::optional<fs::perms> mode;
    auto st = fs::status(target, ec);
    if (!ec && fs::exists(st)) mode = st.permissions() & fs::perms::mask;
    auto written = write_file_atomic(target, bytes, mode);
    if (!written) return fail(std::move(written).error().context(writing));
    return {};
}

std::string outer_message(const Error& e) { return e.contexts().empty() ? e.message() : e.contexts().back(); }

}  // namespace tarnwick::registration

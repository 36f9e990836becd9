#include "core/account/api_token.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include "base/fs.h"
#include "base/private_file.h"
#include "base/unicode.h"
#include "core/settings/config.h"

namespace stdfs = std::filesystem;

namespace tarnwick::api_token {

namespace {

bool fill_random(unsigned char* buf, std::size_t n) {
    if (RAND_bytes(buf, static_cast<int>(n)) == 1) return true;
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(buf + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

stdfs::path token_path() { return config::data_dir() / "api-token"; }

Result<std::string> read_token_checked(const stdfs::path& path) {
    // No link is followed (a link to another file would make that file's
    // content the token) and nothing blocks: a FIFO opened for reading
    // without O_NONBLOCK waits for a writer for ever.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return fail("api-token does not exist", "not_found");
        if (err == ELOOP) return fail("api-token is a symbolic link; it is not followed", "symlink");
        if (err == ENXIO) return fail("api-token is a socket, not a file", "socket");
        return fail(fmt::format("api-token cannot be opened: {}", std::strerror(err)), "io");
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(fmt::format("api-token cannot be read: {}", std::strerror(errno)), "io");
    if (S_ISDIR(st.st_mode)) return fail("api-token is a folder, not a file", "directory");
    if (S_ISFIFO(st.st_mode)) return fail("api-token is a named pipe (FIFO), not a file", "fifo");
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return fail("api-token is a device, not a file", "device");
    if (S_ISSOCK(st.st_mode)) return fail("api-token is a socket, not a file", "socket");
    if (!S_ISREG(st.st_mode)) return fail("api-token is not a regular file", "not_regular");
    if (st.st_uid != ::geteuid())
        return fail(fmt::format("api-token belongs to another user (uid {}), not to this one (uid {})", st.st_uid,
                                ::geteuid()),
                    "wrong_owner");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxTokenFileBytes)
        return fail(fmt::format("api-token is too large ({} bytes; a token file holds at most {})", st.st_size,
                                kMaxTokenFileBytes),
                    "too_large");
    // The token is a secret of this account: nobody else may read or replace it.
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700 & ~S_IXUSR);
    std::string bytes(kMaxTokenFileBytes + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("api-token cannot be read: {}", std::strerror(errno)), "io");
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxTokenFileBytes)
        return fail(fmt::format("api-token is too large (more than {} bytes)", kMaxTokenFileBytes), "too_large");
    bytes.resize(got);
    auto t = text::trim_ws(bytes);
    if (t.empty()) return fail("api-token exists but is empty", "empty_token");
    // A control character could never be sent in the Authorization header.
    bool control = false;
    for (unsigned char c : t) control |= c < 0x20 || c == 0x7f;
    if (!text::is_valid_utf8(bytes) || control)
        return fail("api-token holds binary data, not a text token", "binary");
    return std::string(t);
}

std::optional<std::string> read_token_file(const stdfs::path& path) {
    auto t = read_token_checked(path);
    if (!t) return std::nullopt;
    return std::move(*t);
}

Result<std::string> generate_token() {
    unsigned char buf[32];
    if (!fill_random(buf, sizeof buf)) return fail("OS CSPRNG unavailable", "random");
    std::string hex;
    hex.reserve(64);
    for (unsigned char b : buf) hex += fmt::format("{:02x}", b);
    return hex;
}

Result<std::string> load_daemon_token(std::chrono::milliseconds patience) {
    return load_daemon_token_at(token_path(), patience);
}

Result<std::string> load_daemon_token_at(const stdfs::path& path, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto t = read_token_checked(path);
        if (t) return t;
        // An empty file may be one being written by an older daemon.
        const bool absent = t.error().is("not_found") || t.error().is("empty_token");
        if (!absent) return t;
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(fmt::format("the Tarnwick daemon's API token ({}) is missing. The daemon writes it when it "
                                    "starts: if Tarnwick is running, quit and reopen it (or restart tarnwick_d) so "
                                    "that the daemon writes a new one",
                                    path.string()),
                        "not_found");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Result<std::string> load_or_create() { return load_or_create_at(token_path()); }

Result<std::string> load_or_create_at(const stdfs::path& path) {
    {
        auto t = read_token_checked(path);
        if (t) return std::move(*t);
        // A file that is there but unusable is named, never replaced; an
        // empty one may be a creator of an older program still writing it.
        if (!t.error().is("not_found") && !t.error().is("empty_token")) return fail(t.error());
    }
    std::error_code ec;
    stdfs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error(ec.message(), "io").context("creating " + path.parent_path().string()));
    std::string token = TW_TRY(generate_token());

    // The token is written in full to a private file first and then linked
    // to its name, which fails when the name exists. The first creator wins,
    // and nobody ever sees the file empty or half written, even when its
    // creator dies mid-way.
    auto created = private_file::create_new(path, token, 0600);
    if (created) return token;
    if (!created.error().is("exists")) return fail(created.error());

    // Someone else holds the name: use their token. A file that stays empty
    // (written by hand, or by an older program) is reported, never replaced.
    for (int i = 0; i <= 200; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto t = read_token_checked(path);
        if (t) return std::move(*t);
        if (!t.error().is("empty_token") && !t.error().is("not_found")) return fail(t.error());
    }
    return fail("api-token exists but is empty", "empty_token");
}

}  // namespace tarnwick::api_token

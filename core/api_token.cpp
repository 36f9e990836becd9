#include "core/api_token.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include "core/base/fs.h"
#include "core/config.h"
#include "core/base/unicode.h"

namespace stdfs = std::filesystem;

namespace tarnwick::api_token {

namespace {

Error os_error(int err, std::string what) {
    Error e(std::strerror(err), "io");
    e.context(std::move(what));
    return e;
}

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

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno, "writing api-token"));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

stdfs::path token_path() { return config::data_dir() / "api-token"; }

std::optional<std::string> read_token_file(const stdfs::path& path) {
    auto bytes = read_file(path);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    auto t = text::trim_ws(*bytes);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

Result<std::string> generate_token() {
    unsigned char buf[32];
    if (!fill_random(buf, sizeof buf)) return fail("OS CSPRNG unavailable", "random");
    std::string hex;
    hex.reserve(64);
    for (unsigned char b : buf) hex += fmt::format("{:02x}", b);
    return hex;
}

Result<std::string> load_or_create() { return load_or_create_at(token_path()); }

Result<std::string> load_or_create_at(const stdfs::path& path) {
    if (auto t = read_token_file(path)) return *t;
    std::error_code ec;
    stdfs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error(ec.message(), "io").context("creating " + path.parent_path().string()));
    std::string token = TW_TRY(generate_token());

    // The token is written in full to a private file first and then linked
    // to its name, which fails when the name exists. The first creator wins,
    // and nobody ever sees the file empty or half written, even when its
    // creator dies mid-way.
    stdfs::path tmp = path;
    tmp += fmt::format(".{}.tmp", ::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error(errno, "creating " + tmp.string()));
    auto written = write_all(fd, token);
    if (written && ::fsync(fd) != 0) written = fail(os_error(errno, "flushing api-token"));
    ::close(fd);
    if (!written) {
        stdfs::remove(tmp, ec);
        return fail(written.error());
    }
    int linked = ::link(tmp.c_str(), path.c_str());
    int link_err = errno;
    stdfs::remove(tmp, ec);
    if (linked == 0) {
        // Make the new name durable too.
        int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
        return token;
    }
    if (link_err != EEXIST) return fail(os_error(link_err, "creating " + path.string()));

    // Someone else holds the name: use their token. A file that stays empty
    // (written by hand, or by an older program) is reported, never replaced.
    for (int i = 0; i < 200; ++i) {
        if (auto t = read_token_file(path)) return *t;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (auto t = read_token_file(path)) return *t;
    return fail("api-token exists but is empty", "empty_token");
}

}  // namespace tarnwick::api_token

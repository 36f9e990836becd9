#include "core/account/api_token.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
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
    auto created = private_file::create_new(path, token, 0600);
    if (created) return token;
    if (!created.error().is("exists")) return fail(created.error());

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

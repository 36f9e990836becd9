#include "bridge/daemon_address.h"

#include "bridge/text.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace tarnwick::bridge {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

// The token as read: trimmed, and only when the file is valid UTF-8 and
// holds something besides white space.
std::optional<std::string> read_token(const fs::path& p) {
    auto text = read_whole(p);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    std::string_view t = trim_white_space(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

fs::path data_folder() {
    const char* home = std::getenv("HOME");
    fs::path base = (home && *home) ? fs::path(home) : fs::path(".");
    return base / ".tarnwick";
}

fs::path token_path() { return data_folder() / "api-token"; }

fs::path port_file_for(const fs::path& token_file) { return token_file.parent_path() / "effective-port"; }

std::uint16_t effective_port(const fs::path& token_file) {
    const auto text = read_whole(port_file_for(token_file));
    if (!text || !is_valid_utf8(*text)) return kFallbackPort;
    const auto value = parse_unsigned(trim_white_space(*text));
    if (!value || *value == 0 || *value > 65535) return kFallbackPort;
    return static_cast<std::uint16_t>(*value);
}

std::string base_url_for(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::expected<std::string, std::string> load_or_create_token(const fs::path& token_file) {
    if (auto t = read_token(token_file)) return *t;

    std::error_code ec;
    if (token_file.has_parent_path()) {
        fs::create_directories(token_file.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }

    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fputs("OS CSPRNG unavailable\n", stderr);
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 0x0F];
    }

    const int fd = ::open(token_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        if (err != EEXIST) return std::unexpected(errno_text(err));
        // Another program is writing the token right now: take theirs.
        for (int i = 0; i < 200; ++i) {
            if (auto t = read_token(token_file)) return *t;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (auto t = read_token(token_file)) return *t;
        return std::unexpected(std::string("api-token exists but is empty"));
    }
    std::string_view rest = token;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(errno_text(err));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(errno_text(err));
    }
    ::close(fd);
    return token;
}

}  // namespace tarnwick::bridge

#include "gui/sidecar/port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "core/account/api_token.h"
#include "core/account/listener_proof.h"
#include "gui/client/http.h"
#include "base/debug_text.h"
#include "base/fs.h"

namespace tarnwick::gui::sidecar {

std::string PortOwner::text() const {
    switch (kind) {
        case Kind::Ours: return "Ours";
        case Kind::Unknown: return "Unknown";
        case Kind::Foreign: break;
    }
    auto opt = [](const std::optional<std::string>& s) {
        return debug_text(s);
    };
    return fmt::format("Foreign {{ status: {}, server: {}, powered_by: {} }}", fingerprint.status,
                       opt(fingerprint.server), opt(fingerprint.powered_by));
}

bool port_is_bound(std::uint16_t port, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        bound = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            bound = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return bound;
}

bool port_can_be_bound(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

PortOwner probe_port_owner(std::uint16_t port) {
    // Our daemon proves that it holds the API token (without the token being
    // sent); a program that only answers like it is foreign.
    // Only the daemon creates the token, before it listens. Without one, a
    // listener that still gives a proof is a daemon of ours whose token file
    // went (it cannot be told apart until it restarts); one that gives none
    // is another program.
    const auto token = api_token::load_daemon_token();
    const auto check =
        listener_proof::verify_daemon(port, token ? std::string_view(*token) : std::string_view(), std::chrono::milliseconds(1500));
    if (check.verdict == listener_proof::Verdict::ours) return {PortOwner::Kind::Ours, {}};
    if (check.verdict == listener_proof::Verdict::unreachable) return {};
    if (!token && check.proof_given) return {};
    // The fingerprint of the foreign program, from a plain /health read.
    client::Transport http;
    client::HttpCall call;
    call.url = fmt::format("http://127.0.0.1:{}/health", port);
    call.timeout = std::chrono::milliseconds(1500);
    ForeignFingerprint fp{static_cast<std::uint16_t>(check.status), std::nullopt, std::nullopt};
    if (auto health = http.send(call))
        fp = {static_cast<std::uint16_t>(health->status), health->server, health->powered_by};
    return {PortOwner::Kind::Foreign, fp};
}

std::optional<std::uint16_t> parse_port_text(std::string_view t) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + unsigned(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file) {
    auto text = try_read_file(file);
    if (!text) return std::nullopt;
    return parse_port_text(*text);
}

namespace {
template <class T>
std::optional<T> parse_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}
}  // namespace

bool conflict_notice_suppressed(std::string_view record, std::uint16_t configured, std::uint16_t fallback,
                                std::int64_t now) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < record.size()) {
        while (i < record.size() && std::isspace(static_cast<unsigned char>(record[i]))) ++i;
        std::size_t j = i;
        while (j < record.size() && !std::isspace(static_cast<unsigned char>(record[j]))) ++j;
        if (j > i) pieces.push_back(record.substr(i, j - i));
        i = j;
    }
    if (pieces.size() < 3) return false;
    auto c = parse_number<std::uint16_t>(pieces[0]);
    auto f = parse_number<std::uint16_t>(pieces[1]);
    std::string_view t = pieces[2];
    std::optional<std::int64_t> when;
    if (t.starts_with('-')) when = parse_number<std::int64_t>(t);
    else when = parse_number<std::int64_t>(t);
    if (!c || !f || !when || *c != configured || *f != fallback) return false;
    std::int64_t age;
    if (__builtin_sub_overflow(now, *when, &age))
        age = *when > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return age <= 604799;
}

}  // namespace tarnwick::gui::sidecar

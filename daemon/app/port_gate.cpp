#include "daemon/app/port_gate.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "core/account/listener_proof.h"

namespace fs = std::filesystem;

namespace tarnwick::port_gate {

namespace {
const log::Logger& logger() {
    static const auto l = log::get("tarnwick_d");
    return l;
}
}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + unsigned(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::uint16_t effective_port(std::uint16_t configured) {
    const char* env = std::getenv("TARNWICK_MCP_PORT");
    if (!env) return configured;
    auto port = parse_port(env);
    if (!port || *port == configured) return configured;
    logger().info("MCP port overridden by the supervisor (configured port is taken) configured={} port={}",
                  configured, *port);
    return *port;
}

Listener& Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        port_ = o.port_;
        o.fd_ = -1;
    }
    return *this;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

int Listener::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

Result<std::optional<Listener>> bind_loopback(std::uint16_t port) {
    auto failed = [port](int err) {
        return fail(fmt::format("cannot bind MCP port {}: {}", port, std::strerror(err)));
    };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(errno);
    Listener guard(fd, port);
    // Lets a restarted daemon bind while old connections linger in
    // TIME_WAIT; a live listener still makes the bind fail.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        if (err == EADDRINUSE) return std::optional<Listener>();
        return failed(err);
    }
    if (::listen(fd, 128) != 0) {
        int err = errno;
        if (err == EADDRINUSE) return std::optional<Listener>();
        return failed(err);
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed(errno);
    return std::optional<Listener>(Listener(guard.release(), ntohs(addr.sin_port)));
}

PortHolder identify_port_holder(std::uint16_t port, const Result<std::string>& token) {
    if (!token) return {false, "the API token cannot be read to check it: " + token.error().to_string()};
    auto check = listener_proof::verify_daemon(port, *token);
    if (check.verdict == listener_proof::Verdict::ours) return {true, {}};
    return {false, check.why};
}

InstanceLock take_instance_lock(const fs::path& db_path) {
    InstanceLock out;
    if (!db_path.has_parent_path()) return out;
    auto r = platform::FileLock::try_lock(db_path.parent_path() / ".daemon.lock");
    if (r) {
        out.outcome = LockOutcome::locked;
        out.lock.emplace(std::move(*r));
    } else if (r.error().is("busy")) {
        logger().warn(
            "another tarnwick_d holds the instance lock — exiting without touching the database "
            "(supervisor will retry once it's free)");
        out.outcome = LockOutcome::held_by_other;
    } else {
        logger().warn("instance lock unavailable ({}); continuing on the port gate alone",
                      r.error().to_string());
    }
    return out;
}

Result<void> write_effective_port(const fs::path& data_dir, std::uint16_t port) {
    return write_file_atomic(data_dir / "effective-port", fmt::format("{}\n", port));
}

}  // namespace tarnwick::port_gate

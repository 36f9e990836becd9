// Port gate, instance lock and effective-port file: only one daemon works on
// one data folder, and clients can find the port it really listens on.
//
// The port is taken first: a daemon whose port is in use ends before it has
// touched the lock file or the database. The lock on ".daemon.lock" beside
// the database then guards against a second daemon on another port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_lock.h"

namespace tarnwick::port_gate {

// A valid TARNWICK_MCP_PORT value: decimal digits with an optional leading
// "+", 0 to 65535. Anything else (a sign "-", spaces, letters, a lone "+",
// an empty text) is no port.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The port to use: the override from TARNWICK_MCP_PORT when it holds a valid
// port, else `configured`. A different port is logged.
std::uint16_t effective_port(std::uint16_t configured);

// A bound, listening TCP socket on 127.0.0.1 (non-blocking, backlog 128).
// The HTTP server adopts the descriptor; until then this owns it.
class Listener {
public:
    Listener() = default;
    Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
    Listener& operator=(Listener&& o) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    int fd() const { return fd_; }
    // The port actually bound (the system's choice when 0 was asked for).
    std::uint16_t port() const { return port_; }
    // Hands the descriptor over; this object no longer closes it.
    int release();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Binds 127.0.0.1:port. Nothing (no listener, no error) when the address is
// in use; an error "cannot bind MCP port {port}: {cause}" for anything else.
Result<std::optional<Listener>> bind_loopback(std::uint16_t port);

// Who holds a port that could not be bound. Our daemon proves itself by
// answering the listener challenge with the API token (the token is never
// sent); anything else is foreign, and `why` says how it failed.
struct PortHolder {
    bool ours = false;
    std::string why;
};
PortHolder identify_port_holder(std::uint16_t port, const Result<std::string>& token);

enum class LockOutcome {
    locked,          // this daemon holds the lock
    held_by_other,   // another live daemon holds it: end cleanly
    unavailable,     // no lock could be had; go on with the port gate alone
};

struct InstanceLock {
    LockOutcome outcome = LockOutcome::unavailable;
    std::optional<platform::FileLock> lock;  // held while this lives
};

// Takes ".daemon.lock" in the folder of `db_path` without waiting. Logs the
// warnings for "held by another" and "unavailable". A database path without a
// folder takes no lock and logs nothing.
InstanceLock take_instance_lock(const std::filesystem::path& db_path);

// Writes "<port>\n" to "effective-port" in `data_dir`, atomically. A failure
// is returned for the caller to log; the boot goes on.
Result<void> write_effective_port(const std::filesystem::path& data_dir, std::uint16_t port);

}  // namespace tarnwick::port_gate

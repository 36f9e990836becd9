// Sockets of the fake peers: a listener on a loopback port the system
// chooses, ports on which nothing listens, and a blocking send of a whole
// reply.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::testing {

// A listening socket on 127.0.0.1 (backlog 16) and its port; throws when
// none can be opened.
int listen_on_loopback(std::uint16_t& port);
// A socket bound (not listening) on 127.0.0.1:`port`, 0 for one the system
// chooses; `port` is set to the one bound. `reuse`: with SO_REUSEADDR, so
// that another socket setting it may bind the port too. Throws when the
// port cannot be bound.
int bind_on_loopback(std::uint16_t& port, bool reuse);
// A loopback port on which nothing listens, kept so while this lives: the
// port is bound (without listening), so a connection to it is refused and
// no other program that asks for a free port is given it. A port that was
// merely closed may be taken at once by another test's server.
class ClosedLoopbackPort {
public:
    ClosedLoopbackPort();
    ~ClosedLoopbackPort();
    ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
    ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};
// A loopback port for a server the test starts later (the daemon, the
// test-control listener) or for none: nothing listens on it yet, and the
// system gives it to no one else while this test program runs. It stays
// bound (SO_REUSEADDR, not listening) until the program ends, so a
// connection to it is refused while a server that also sets SO_REUSEADDR,
// as ours do, can still bind it and listen. Throws when no port can be had.
std::uint16_t reserved_loopback_port();
// Sends every byte unless the peer goes away.
void send_all_bytes(int fd, const std::string& data);

}  // namespace tarnwick::testing

// The daemon's local HTTP/1.1 JSON API server on the loopback interface.
//
// HTTP/1.1 connections stay open for further requests, answered in order;
// a client that sends `Connection: close`, speaks HTTP/1.0, or whose
// request the server refuses or does not read whole gets its reply and a
// closed connection. A kept connection waiting for its next request is
// held to the same limits as a new one (read_timeout, and at the cap it is
// closed for a newcomer). Every request is checked
// for a loopback Host, the absence of any Origin (no browser page may call
// the daemon) and the bearer secret; until the boot sequence publishes the
// shared state only /health is served. The server is started early in the
// boot so that /health answers while the database is still opening.
//
// Usage by the boot sequence:
//
//     server::ServerConfig cfg;
//     cfg.listen_fd = bound_fd;   // or cfg.port = 3333 to bind here
//     cfg.load_token = [] { return api_token::load_or_create(); };
//     cfg.state = cell;           // publish the AppState into it later
//     cfg.routes = std::make_shared<const server::RouteTable>(TW_TRY(app::build_route_table(shared)));
//     cfg.health_starting = [progress] { return boot_progress::starting_body(*progress); };
//     cfg.health_ok = [] { return boot_progress::ready_body(); };
//     auto server = TW_TRY(server::start_server(io, std::move(cfg)));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace boost::asio {
class io_context;
}
namespace tarnwick {
class BlockingPool;
}
namespace tarnwick::config {
struct Config;
}

namespace tarnwick::server {

class AppStateCell;
class RouteTable;
struct ClientRecords;

struct ServerConfig {
    // An already bound and listening TCP socket (the boot sequence's port
    // gate). When -1, the server binds bind_address:port itself (port 0:
    // any free port) with a backlog of 128.
    int listen_fd = -1;
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 3333;

    // Obtains the API secret once at start; a failure means no server.
    std::function<Result<std::string>()> load_token;
    // Empty while booting; the boot sequence publishes into it.
    std::shared_ptr<AppStateCell> state;
    std::shared_ptr<const RouteTable> routes;
    std::shared_ptr<const config::Config> settings;
    // The /health documents as JSON text. When unset, the server writes the
    // plain {"service","status","version"} document with `version`.
    std::function<std::string()> health_starting;
    std::function<std::string()> health_ok;
    std::string version;
    // End-to-end test mode: opens the /e2e/ routes.
    bool e2e_mode = false;
    // Where routes run their blocking work (file and database access).
    BlockingPool* blocking = nullptr;
    // Where each authenticated request's named client is recorded and what
    // the MCP client routes read; none: nothing is recorded.
    std::shared_ptr<ClientRecords> clients;
    // Told once when the server stops serving on its own (an accept loop
    // ended with an error), with the outcome; not after `stop()`.
    std::function<void(std::string)> on_ended;

    // A client gets this long to send its whole request, head and body
    // together (on a kept connection, counted from the previous reply); a
    // local process cannot hold connections open by sending nothing or by
    // trickling.
    std::chrono::milliseconds read_timeout{30000};
    // Connections served at once. At the cap the oldest connection that has
    // not sent a complete head (or is only draining after its reply) is
    // closed for the newcomer; only when every connection is busy with a
    // request do further clients wait in the listen queue. With the head
    // budget this bounds what clients without the token can make the
    // server hold (about 80 KiB per connection).
    std::size_t max_connections = 256;
    // After the reply, how long the rest of what the client sends is read
    // and dropped, so that it receives the reply rather than a reset.
    std::chrono::milliseconds drain_limit{2000};
    // The server's own threads, each with an event loop of its own; the
    // first also accepts, and answers there what arrived complete and needs
    // no waiting. A connection that needs more is given to the loops in
    // turn and stays on that loop's thread: its requests are read there and,
    // when their route does not wait, answered there, with no hand-over
    // between threads (a loop shared by several threads wakes another one
    // for nearly every event). A route's blocking work goes to `blocking`
    // and its answer comes back to the connection's thread.
    std::size_t accept_loops = 2;
};

class ServerHandle {
public:
    ServerHandle();
    ServerHandle(ServerHandle&&) noexcept;
    ServerHandle& operator=(ServerHandle&&) noexcept;
    // Ends the server's threads; connections still open then are dropped.
    ~ServerHandle();

    std::uint16_t port() const;
    // Connections holding a slot of max_connections now: accepted (a client
    // is accepted once its first bytes arrive) and not yet closed.
    std::size_t connections() const;
    // Closes the listener and the kept connections that wait for a next
    // request; a request in progress is answered and its connection closed.
    // The server's threads end once their connections have.
    void stop();

    struct Impl;
    explicit ServerHandle(std::shared_ptr<Impl> impl);

private:
    void end_threads() noexcept;
    std::shared_ptr<Impl> impl_;
};

// Obtains the secret, logs the listening line and starts the server's
// threads accepting. `io` is the daemon's own loop: routes start their
// background work there.
// Returns once the server is listening; fails (and releases the listener)
// when the secret cannot be had.
Result<ServerHandle> start_server(boost::asio::io_context& io, ServerConfig config);

}  // namespace tarnwick::server

// The desktop program's client for the daemon's local HTTP API: which port
// (the configured one unless the supervisor moved the daemon), the bearer
// token from api-token, the 15-second request limit, POST retries while the
// daemon restarts, and the decoding of replies and errors. Blocking calls:
// command handlers run off the UI thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/routes.h"
#include "gui/client/daemon_error.h"
#include "gui/client/http.h"

namespace tarnwick::listener_proof {
class KeptProof;
}

namespace tarnwick::gui::client {

// Where the daemon listens. When another program holds the configured port
// the supervisor starts the daemon on a fallback port and says so here;
// every client built afterwards calls that port. One per run, owned by the
// desktop program's application object and handed to whatever builds
// daemon clients; only the supervisor moves it.
class DaemonPort {
public:
    // The daemon serves on `used` instead of `configured`.
    void move(std::uint16_t configured, std::uint16_t used) { moved_ = (std::uint32_t(configured) << 16) | used; }
    // The daemon serves on the configured port.
    void clear() { moved_ = 0; }
    // The port to call for a configured port.
    std::uint16_t effective(std::uint16_t configured) const;
    // The move as (configured << 16) | used, 0 for none.
    std::uint32_t moved() const { return moved_.load(); }

private:
    std::atomic<std::uint32_t> moved_{0};
};

using Query = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kRequestTimeout{15000};

class McpClient {
public:
    const std::string& base_url() const { return base_url_; }
    std::uint16_t port() const { return port_; }

    // Every call names its route by its entry of core/api/routes.h.
    // GET: the client's 15 s unless a longer wait is given, never retried.
    ClientResult<nlohmann::json> get_json(const api::Route& route, const Query& query = {},
                                          std::chrono::milliseconds timeout = kRequestTimeout) const;
    // As get_json, for a reply read into records that refuse a key given
    // twice: such an object keeps a note of the key (base/json_read.h).
    ClientResult<nlohmann::json> get_records(const api::Route& route, const Query& query = {},
                                             std::chrono::milliseconds timeout = kRequestTimeout) const;
    // POST: its own time-out, retried twice (150 ms, 400 ms) only when the
    // connection could not be set up.
    ClientResult<nlohmann::json> post_json(const api::Route& route, const nlohmann::json& body,
                                           std::chrono::milliseconds timeout = kRequestTimeout) const;

    // The raw reply of a GET, for the health read (which classifies every
    // status itself).
    std::expected<HttpReply, TransportError> raw_get(const api::Route& route,
                                                     std::chrono::milliseconds timeout = kRequestTimeout) const;

    // Whether the listener on the port proved to be our daemon holding our
    // token (core/account/listener_proof.h), asked without the token. Every
    // request above asks this first and sends nothing to anything else.
    struct ListenerCheck {
        enum class Kind { Ours, Foreign, Unreachable };
        Kind kind = Kind::Unreachable;
        HttpReply health;  // the /health answer, for Ours
        std::string why;
        bool timed_out = false;  // Unreachable because the time ran out
    };
    ListenerCheck check_listener(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const;

    // For a client kept across many requests (a loop asking every few
    // hundred milliseconds): the listener's proof is kept while the same
    // socket listens on the port (listener_proof::KeptProof), so that a
    // request costs one exchange instead of two. A failed connection drops
    // the proof; copies of this client share it. check_listener (the health
    // read) then reads /health as an ordinary request on the kept
    // connection, and proves anew once the socket changed or a connection
    // broke.
    void keep_proof();
    // The same with a proof shared by every client given it (clients made
    // afresh for each call of one feature).
    void keep_proof(std::shared_ptr<listener_proof::KeptProof> proof) { kept_ = std::move(proof); }

    // A copy whose requests end at once when `stop` is asked: one not yet
    // sent is not sent, one under way has its connection shut down, and
    // either fails with a `Cancelled` transport failure. For a task that is
    // abandoned while its call may still wait for the daemon.
    McpClient stoppable(std::stop_token stop) const {
        McpClient c = *this;
        c.stop_ = std::move(stop);
        return c;
    }

private:
    // The check before a request: the kept proof when there is one.
    ListenerCheck request_check() const;
    std::expected<HttpReply, TransportError> send_unchecked(const std::string& method, const std::string& path,
                                                            std::chrono::milliseconds timeout) const;
    ClientResult<nlohmann::json> get(const api::Route& route, const Query& query, std::chrono::milliseconds timeout,
                                     bool note_repeats) const;
    friend ClientResult<McpClient> build_client_with_token(std::uint16_t port, const std::string& token);
    std::string base_url_;
    std::uint16_t port_ = 0;
    std::string auth_;  // "Bearer <token>"; never logged
    std::shared_ptr<Transport> http_;
    std::shared_ptr<listener_proof::KeptProof> kept_;
    std::stop_token stop_;
};

// A client for the configured port (or where the daemon moved from it),
// with the token of api-token (created when missing). Each request opens
// its own connection, so a client is built for each use.
ClientResult<McpClient> build_client(const DaemonPort& ports, std::uint16_t port);
// A client for exactly this port, with the token of api-token.
ClientResult<McpClient> client_for_port(std::uint16_t port);
// A client for exactly this port with a given token (tests and callers
// that already hold both).
ClientResult<McpClient> build_client_with_token(std::uint16_t port, const std::string& token);

// The wiki list route with `limit` then `type`.
ClientResult<nlohmann::json> list_wiki_pages(const McpClient& c, const std::optional<std::string>& page_type,
                                             std::uint64_t limit);
// The `identity` string of the identity route, or "" for any other reply.
ClientResult<std::string> fetch_identity(const McpClient& c);
// The daemon's nudges switch: the reply's boolean `enabled`, true for any
// other reply; a failed request is its error.
ClientResult<bool> fetch_nudges_enabled(const McpClient& c);

// Appends "?k=v&..." with values percent-encoded; nothing for no pairs.
std::string with_query(const std::string& path, const Query& query);

}  // namespace tarnwick::gui::client

// Outbound HTTP for every part of the tree: the model clients, the account
// service, analytics, the model hub, the bridge's daemon client, the desktop
// program's daemon client and its updater. libcurl stays inside http.cpp;
// its process-wide set-up runs once, whichever caller comes first.
//
// Two shapes of exchange:
//  - `perform` runs a whole request and hands back the reply (status,
//    headers, body), or streams the body into a callback as it arrives;
//  - `Client::open` sends the request, returns once the reply's status and
//    headers are in, and lets the caller pull the body piece by piece (the
//    model clients read server-sent events this way).
//
// Redirects are not followed unless the request asks for it, so credentials
// in request headers never reach another host. Header names and values with
// control characters are refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnwick::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Whether a proxy named in the environment may carry the request.
enum class Proxy {
    FromEnvironment,  // as the environment says
    NotForLoopback,   // never for 127.0.0.1, localhost and ::1
    Never,            // never: the peer is on this machine and a proxy must not see the token
};

struct Request {
    std::string method = "GET";  // "GET", "POST", or another verb sent as is
    std::string url;
    Headers headers;
    // Sent as the request body (with POST, or with the verb in `method`).
    std::optional<std::string> body;

    // Whole exchange: connecting, sending and reading the complete body;
    // zero means no limit.
    std::chrono::milliseconds timeout{0};
    // Setting up the connection; zero keeps the library's default.
    std::chrono::milliseconds connect_timeout{0};
    // Fails a transfer that moves no byte for this long; zero means never.
    std::chrono::seconds stall_timeout{0};
    // Redirects followed (http and https only); zero follows none.
    int max_redirects = 0;
    Proxy proxy = Proxy::FromEnvironment;
    // Refuses any address but 127.0.0.0/8, ::1 and localhost, and never uses
    // a proxy: for peers that must be on this machine.
    bool loopback_only = false;
    bool http_1_1 = false;  // speak HTTP/1.1 even where the peer offers more
    std::string user_agent;

    // Every header of every reply, as it arrives (a redirect chain gives each
    // reply's headers in turn): name in lower case, value trimmed.
    std::function<void(std::string_view name, std::string_view value)> on_header;
    // The final reply's body, piece by piece, with that reply's status and
    // headers; the body is then not kept in the reply. Returning false stops
    // the transfer, which then fails with `Failure::Aborted`.
    std::function<bool(int status, const Headers& headers, std::string_view piece)> on_body;
    // Asked while the exchange runs (at least once a second, also while
    // connecting); true ends it with `Failure::Aborted`. For senders that
    // must stop promptly at shut-down.
    std::function<bool()> cancelled;
    // A stop asked for here ends the exchange at once with
    // `Failure::Aborted`: the request's socket is shut down under the
    // library, so a wait for the peer returns. Such a request has a
    // connection of its own, opened for it and closed after it.
    std::stop_token stop;
};

enum class Failure {
    None,
    Refused,  // the request itself was unusable (bad URL, bad header, not loopback)
    Connect,  // no connection to the peer
    Timeout,  // a time-out ran out
    Aborted,  // `on_body` or `cancelled` stopped the transfer
    Other,    // anything else while sending or reading
};

struct Reply {
    int status = 0;  // of the last reply; 0 when none arrived
    Headers headers;  // of the last reply: names in lower case, values trimmed
    std::string body;  // raw bytes as received, unless `on_body` took them
    // The address of the last reply, after any redirects that were followed.
    std::string final_url;

    Failure failure = Failure::None;
    // Why no complete reply arrived: the library's detailed description
    // where it has one, else its description of the kind of failure.
    std::string error;
    // The library's description of the kind of failure alone.
    std::string error_kind;

    bool ok() const { return failure == Failure::None; }
    // Value of a reply header (name matched without regard to case).
    std::optional<std::string> header(std::string_view name) const;
    // The transport failure as an Error: code "timeout" for a time-out,
    // "transport" for the rest.
    Error to_error() const;
};

// Sets up the HTTP library for the whole process, once, whoever calls first;
// every request and client does it on its own, so a program calls this only
// to fail early when the library cannot start.
Result<void> init();

// Runs one request on a fresh connection. Never throws.
Reply perform(const Request& request);

// A reply whose body is pulled by the caller.
class Stream {
public:
    struct Impl;
    explicit Stream(std::unique_ptr<Impl> impl);
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    int status() const;
    std::optional<std::string> header(std::string_view name) const;
    // The next piece of the body; the empty text once the body has ended.
    Result<std::string> read_some();
    // The rest of the body. More than `cap` bytes fail with code "too_large"
    // unless `truncate` is set, in which case the rest is dropped.
    Result<std::string> read_all(std::size_t cap, bool truncate = false);

private:
    std::unique_ptr<Impl> impl_;
};

// Requests through one client share its connections, DNS cache and TLS
// sessions. Safe for concurrent use.
class Client {
public:
    struct Shared;
    static Result<std::shared_ptr<Client>> create();

    Reply perform(const Request& request) const;
    // Sends the request and waits for the status and headers of the reply.
    // Transport failures carry code "timeout" or "transport"; an unusable
    // request "builder".
    Result<Stream> open(const Request& request) const;

private:
    explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// Standard reason phrase of a status code, or "<unknown status code>".
std::string reason_phrase(long status);
// "200 OK", "429 Too Many Requests", "599 <unknown status code>".
std::string status_text(int status);

// A reference (relative path, absolute path, "//host/..." or a whole URL)
// resolved against a base URL as a browser resolves a link; none when
// either cannot be read.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

// Percent-encodes everything but unreserved characters, for a value put into
// a URL path or query.
std::string url_escape(std::string_view text);

}  // namespace tarnwick::net

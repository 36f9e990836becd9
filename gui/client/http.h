// The desktop program's daemon client transport, on the tree's shared HTTP
// client (core/net): a blocking request on the loopback interface with a
// whole-request time-out, and a failure that says in which phase the request
// broke (setting up the connection, waiting past the time-out, or anything
// else while sending or reading).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::gui::client {

// Cancelled: the caller's stop ended the request before its reply.
enum class TransportFailure { Connect, Timeout, Send, Cancelled };

struct TransportError {
    TransportFailure failure = TransportFailure::Send;
    std::string message;  // the HTTP library's own description, naming the URL
};

struct HttpReply {
    int status = 0;
    std::string body;
    std::optional<std::string> server;      // value of the "server" header
    std::optional<std::string> powered_by;  // value of the "x-powered-by" header
};

struct HttpCall {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // sent with Content-Type: application/json
    std::chrono::milliseconds timeout{15000};
    // A stop here ends the request at once, its connection shut down.
    std::stop_token stop;
};

// Reuses one connection-cache per Transport, so copies of a client share
// kept-alive connections. Safe for concurrent use.
class Transport {
public:
    Transport();
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    std::expected<HttpReply, TransportError> send(const HttpCall& call) const;

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

// "404 Not Found", "599 <unknown status code>".
std::string status_text(int status);

// Percent-encoding of a query value: unreserved characters stay, every other
// byte becomes %XX with upper-case hex digits.
std::string encode_query_value(std::string_view value);

}  // namespace tarnwick::gui::client

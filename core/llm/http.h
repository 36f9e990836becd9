// A model provider's HTTP client: the tree's shared client (core/net) with
// the provider's whole-exchange time-out. Requests of one provider share its
// connections, DNS cache and TLS sessions.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "core/net/http.h"

namespace tarnwick::llm {

using Headers = net::Headers;
using HttpResponse = net::Stream;

struct HttpOptions {
    // Whole exchange: connecting, sending and reading the complete body.
    std::chrono::milliseconds total_timeout{300'000};
};

class HttpClient {
public:
    static Result<std::shared_ptr<HttpClient>> create(HttpOptions options = {});

    // Sends a POST and waits for the status and headers of the reply.
    Result<HttpResponse> post(const std::string& url, const Headers& headers, std::string body) const;
    // A HEAD request on the shared connections, so that the next call finds
    // one open (the reply itself is of no interest).
    Result<HttpResponse> head(const std::string& url, std::chrono::milliseconds timeout) const;

    const HttpOptions& options() const { return options_; }

    // The same client (same connections and time-out) whose requests end,
    // failing as aborted, soon after `cancelled` answers true: it is asked
    // at least once a second while a request runs, also while the peer sends
    // nothing. For a reader that must stop when its user stops the reply.
    std::shared_ptr<HttpClient> cancellable(std::function<bool()> cancelled) const;

private:
    HttpClient(HttpOptions o, std::shared_ptr<net::Client> client, std::function<bool()> cancelled = {})
        : options_(o), client_(std::move(client)), cancelled_(std::move(cancelled)) {}
    HttpOptions options_;
    std::shared_ptr<net::Client> client_;
    std::function<bool()> cancelled_;
};

}  // namespace tarnwick::llm

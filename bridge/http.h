// A blocking HTTP/1.1 request, the one way the bridge talks to the daemon
// and to the analytics relay, made with the tree's shared client (core/net).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnwick::bridge {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Whole request: connection, sending and the complete answer.
    std::chrono::milliseconds timeout{30000};
};

struct HttpResponse {
    long status = 0;
    std::string body;  // raw bytes as received
};

// Performs the request; the error's message is the HTTP library's
// description of why no complete answer arrived.
Result<HttpResponse> http_send(const HttpRequest& request);

// Standard reason phrase of a status code, or "<unknown status code>".
std::string reason_phrase(long status);

}  // namespace tarnwick::bridge

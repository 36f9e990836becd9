// Outbound HTTP for the model clients: one POST, with the reply's status and
// headers available as soon as they arrive and the body pulled piece by
// piece. Redirects are not followed, so credentials in request headers never
// reach another host. Header values with control characters are refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnwick::llm {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
    // Whole exchange: connecting, sending and reading the complete body.
    std::chrono::milliseconds total_timeout{300'000};
};

class HttpResponse {
public:
    struct Impl;
    explicit HttpResponse(std::unique_ptr<Impl> impl);
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    int status() const;
    // Value of a reply header (name matched without regard to case).
    std::optional<std::string> header(std::string_view name) const;
    // The next piece of the body; the empty text once the body has ended.
    Result<std::string> read_some();
    // The rest of the body. More than `cap` bytes fail with code "too_large"
    // unless `truncate` is set, in which case the rest is dropped.
    Result<std::string> read_all(std::size_t cap, bool truncate = false);

private:
    std::unique_ptr<Impl> impl_;
};

// One client per provider: requests share its connections, DNS cache and
// TLS sessions.
class HttpClient {
public:
    struct Shared;
    static Result<std::shared_ptr<HttpClient>> create(HttpOptions options = {});

    // Sends the request and waits for the status and headers of the reply.
    Result<HttpResponse> post(const std::string& url, const Headers& headers, std::string body) const;

    const HttpOptions& options() const { return options_; }

private:
    HttpClient(HttpOptions o, std::shared_ptr<Shared> shared) : options_(o), shared_(std::move(shared)) {}
    HttpOptions options_;
    std::shared_ptr<Shared> shared_;
};

// "200 OK", "429 Too Many Requests", "599 <unknown status code>".
std::string status_text(int status);

// Percent-encodes everything but unreserved characters, for a value put into
// a URL path or query.
std::string url_escape(std::string_view text);

// Text of a body with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Largest prefix of at most n bytes that does not cut a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t n);

}  // namespace tarnwick::llm

// Reading one HTTP/1.1 request head, and the checks applied to it before any
// route runs.
//
// Pure code with no sockets: the connection task feeds the bytes it reads to
// HeadParser, and the same parser is driven by the fuzz target. The limits
// bound what an unauthenticated local client can make the daemon hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::server {

inline constexpr std::size_t kReadBufferSize = 8192;
// Request line plus every header line, the terminating empty line included.
inline constexpr std::size_t kHeadBudget = 65536;
inline constexpr std::size_t kMaxHeaderLines = 100;
// Exactly this many body bytes are accepted.
inline constexpr std::uint64_t kMaxBodyBytes = 16u * 1024u * 1024u;

// The decoded query string: each key at most once, the last occurrence wins.
using QueryMap = std::map<std::string, std::string, std::less<>>;

struct RequestHead {
    std::string method;  // upper-cased
    std::string path;    // never decoded
    QueryMap query;
    std::uint64_t content_length = 0;
    std::optional<std::string> content_type;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> authorization;
    std::optional<std::string> mcp_client;
    std::optional<std::string> user_agent;
    // A client's random challenge on /health, answered with a proof that
    // this daemon holds the API token (core/account/listener_proof.h).
    std::optional<std::string> challenge;
    // The request line named HTTP/1.1 (a missing or other version: the
    // connection closes after the reply).
    bool http_1_1 = false;
    // A `Connection` header holding the token "close".
    bool connection_close = false;
    // A `Transfer-Encoding` header: such a body is never read, so what
    // follows the head cannot be told from a next request.
    bool transfer_encoding = false;

    // The connection may carry another request after this one's reply.
    bool persistent() const { return http_1_1 && !connection_close && !transfer_encoding; }
};

// Why reading the head stopped short of a request.
enum class HeadFailure {
    none,
    too_large,          // 431: over the budget or over the header-line limit
    bad_request_line,   // 400: request line not UTF-8
    too_few_words,      // 400: request line with fewer than two words
    bad_header_line,    // no reply: a header line that is not UTF-8
};

// Incremental reader of the request line and the header lines.
class HeadParser {
public:
    enum class State { need_more, done, failed };

    // Consumes bytes from `data` up to the end of the head at most; returns
    // the state and sets `consumed` to the bytes taken (the rest belongs to
    // the body).
    State feed(std::string_view data, std::size_t& consumed);
    // The client closed its side: a partial last line counts as a line, and
    // the head ends here.
    State finish();

    State state() const { return state_; }
    HeadFailure failure() const { return failure_; }
    const RequestHead& head() const { return head_; }
    RequestHead& head() { return head_; }

private:
    void take_line(std::string_view line);
    void take_request_line(std::string_view line);
    void take_header_line(std::string_view line);
    void fail(HeadFailure f) {
        state_ = State::failed;
        failure_ = f;
    }

    State state_ = State::need_more;
    HeadFailure failure_ = HeadFailure::none;
    bool have_request_line_ = false;
    std::size_t budget_ = kHeadBudget;
    std::size_t header_lines_ = 0;
    std::string line_;
    RequestHead head_;
};

// "a=1&b=x%20y": '+' is a space, %XX a byte, a '%' without two hex digits
// stays literal; pieces without '=' are skipped; invalid UTF-8 becomes U+FFFD.
QueryMap parse_query(std::string_view query);
std::string percent_decode(std::string_view s);

// Header operations.
std::string_view header_value(std::string_view line);
// Nothing when the header is absent; otherwise whether the media type (cut at
// ';', trimmed) is application/json in any letter case.
std::optional<bool> content_type_is_json(const std::optional<std::string>& value);
// The text after the exact prefix "Bearer ".
std::optional<std::string_view> bearer_token(const std::optional<std::string>& value);
// The Host header names this machine: 127.0.0.1, localhost or ::1, any port.
bool host_is_loopback(std::string_view host_value);
// Length first, then every byte without stopping early.
bool constant_time_equals(std::string_view a, std::string_view b);

// A gate that answers instead of the route.
struct Refusal {
    int status;
    std::string_view message;
};

// Host, Origin and bearer secret, in that order (the secret is not asked
// of /health).
std::optional<Refusal> check_access(const RequestHead& head, std::string_view token);
// Content type and body size of a POST.
std::optional<Refusal> check_post(const RequestHead& head);

}  // namespace tarnwick::server

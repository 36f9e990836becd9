#include "gui/client/mcp_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/account/api_token.h"
#include "core/account/listener_proof.h"
#include "core/api/body_decode.h"
#include "core/api/client_replies.h"
#include "core/api/preference_replies.h"
#include "core/api/routes.h"
#include "base/log.h"
#include "base/workers.h"

namespace tarnwick::gui::client {
namespace {

bool header_value_ok(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// A success is checked against the route's reply record; its reader keeps
// its own tolerance of what does not fit.
ClientResult<nlohmann::json> finish(const api::Route& route, const HttpReply& reply, bool note_repeats = false) {
    if (reply.status >= 200 && reply.status <= 299) {
        auto j = decode_json_reply(reply.status, reply.body, note_repeats);
        if (j) api::read_reply_into(route, *j);
        return j;
    }
    DaemonError e = decode_error_reply(reply.status, reply.body);
    std::string text = e.display();
    return std::unexpected(ClientError{std::move(text), std::move(e), std::nullopt});
}

std::string transport_class(TransportFailure f) {
    switch (f) {
        case TransportFailure::Connect: return "connect";
        case TransportFailure::Timeout: return "timeout";
        case TransportFailure::Cancelled: return "cancelled";
        case TransportFailure::Send: break;
    }
    return "send";
}

}  // namespace

std::uint16_t DaemonPort::effective(std::uint16_t configured) const {
    const std::uint32_t r = moved_.load();
    if (r == 0 || (r >> 16) != configured) return configured;
    return static_cast<std::uint16_t>(r & 0xFFFF);
}

std::string with_query(const std::string& path, const Query& query) {
    if (query.empty()) return path;
    std::string out = path + "?";
    for (std::size_t i = 0; i < query.size(); ++i) {
        if (i) out += '&';
        out += query[i].first;
        out += '=';
        out += encode_query_value(query[i].second);
    }
    return out;
}

ClientResult<McpClient> build_client_with_token(std::uint16_t port, const std::string& token) {
    const std::string auth = "Bearer " + token;
    if (!header_value_ok(auth))
        return std::unexpected(ClientError::plain("building auth header: failed to parse header value"));
    McpClient c;
    c.port_ = port;
    c.base_url_ = fmt::format("http://127.0.0.1:{}", c.port_);
    c.auth_ = auth;
    c.http_ = std::make_shared<Transport>();
    return c;
}

ClientResult<McpClient> client_for_port(std::uint16_t port) {
    // The daemon creates the token; a daemon that is starting gets a moment
    // to write it.
    auto token = api_token::load_daemon_token(std::chrono::seconds(1));
    if (!token) return std::unexpected(ClientError::plain("loading daemon API token: " + token.error().message()));
    return build_client_with_token(port, *token);
}

ClientResult<McpClient> build_client(const DaemonPort& ports, std::uint16_t port) {
    return client_for_port(ports.effective(port));
}

namespace {

McpClient::ListenerCheck listener_check_of(std::uint16_t port, const listener_proof::Check& c) {
    McpClient::ListenerCheck out;
    out.why = c.why;
    out.timed_out = c.timed_out;
    switch (c.verdict) {
        case listener_proof::Verdict::ours:
            out.kind = McpClient::ListenerCheck::Kind::Ours;
            out.health.status = c.status;
            out.health.body = c.body;
            break;
        case listener_proof::Verdict::foreign:
            out.kind = McpClient::ListenerCheck::Kind::Foreign;
            out.why = listener_proof::foreign_text(port, c.why);
            log::get("tarnwick_lib::mcp_client").warn("{}; nothing was sent to it", out.why);
            break;
        case listener_proof::Verdict::unreachable: out.kind = McpClient::ListenerCheck::Kind::Unreachable; break;
    }
    return out;
}

}  // namespace

void McpClient::keep_proof() {
    if (!kept_) kept_ = std::make_shared<listener_proof::KeptProof>();
}

McpClient::ListenerCheck McpClient::check_listener(std::chrono::milliseconds timeout) const {
    const auto token = std::string_view(auth_).substr(7);
    if (!kept_) return listener_check_of(port_, listener_proof::verify_daemon(port_, token, timeout));
    if (kept_->holds(port_, token)) {
        // The socket that proved to be the daemon still listens: /health is
        // an ordinary request, on the connection the client keeps open.
        auto reply = send_unchecked("GET", "/health", timeout);
        if (reply) {
            ListenerCheck out;
            out.kind = ListenerCheck::Kind::Ours;
            out.health = std::move(*reply);
            return out;
        }
        const auto failure = reply.error().failure;
        if (failure == TransportFailure::Timeout || failure == TransportFailure::Cancelled) {
            ListenerCheck out;
            out.why = reply.error().message;
            out.timed_out = failure == TransportFailure::Timeout;
            return out;
        }
        // A connection that broke: the listener proves itself again.
    }
    return listener_check_of(port_, kept_->prove(port_, token, timeout));
}

McpClient::ListenerCheck McpClient::request_check() const {
    if (!kept_) return check_listener();
    return listener_check_of(port_, kept_->check(port_, std::string_view(auth_).substr(7)));
}

namespace {

// The error of a request that was not sent because the listener did not
// prove to be the daemon.
ClientError cancelled_error(const std::string& url) {
    return ClientError{fmt::format("error sending request for url ({}) [cancelled]: the request was cancelled", url),
                       std::nullopt, TransportFailure::Cancelled};
}

// The error of a request whose time ran out before it was sent.
ClientError timed_out_error(const std::string& url) {
    return ClientError{fmt::format("error sending request for url ({}) [timeout]: operation timed out", url),
                       std::nullopt, TransportFailure::Timeout};
}

ClientError unproven_error(const McpClient::ListenerCheck& check, const std::string& url) {
    if (check.kind == McpClient::ListenerCheck::Kind::Foreign) {
        DaemonError e;
        e.status = status_text(403);
        e.kind = InlineErrorKind::ForeignListener;
        e.foreign = true;
        return ClientError{check.why, std::move(e), std::nullopt};
    }
    return ClientError{fmt::format("error sending request for url ({}) [connect]: {}", url, check.why), std::nullopt,
                       TransportFailure::Connect};
}

}  // namespace

std::expected<HttpReply, TransportError> McpClient::send_unchecked(const std::string& method, const std::string& path,
                                                                   std::chrono::milliseconds timeout) const {
    HttpCall call;
    call.method = method;
    call.url = base_url_ + path;
    call.headers.emplace_back("Authorization", auth_);
    call.timeout = timeout;
    call.stop = stop_;
    auto reply = http_->send(call);
    if (!reply && reply.error().failure == TransportFailure::Connect && kept_) kept_->forget();
    return reply;
}

std::expected<HttpReply, TransportError> McpClient::raw_get(const api::Route& route,
                                                            std::chrono::milliseconds timeout) const {
    const std::string path(route.path);
    const auto check = request_check();
    if (check.kind != ListenerCheck::Kind::Ours)
        return std::unexpected(TransportError{
            check.kind == ListenerCheck::Kind::Foreign ? TransportFailure::Send : TransportFailure::Connect,
            check.why});
    return send_unchecked("GET", path, timeout);
}

ClientResult<nlohmann::json> McpClient::get_json(const api::Route& route, const Query& query,
                                                 std::chrono::milliseconds timeout) const {
    return get(route, query, timeout, false);
}

ClientResult<nlohmann::json> McpClient::get_records(const api::Route& route, const Query& query,
                                                    std::chrono::milliseconds timeout) const {
    return get(route, query, timeout, true);
}

ClientResult<nlohmann::json> McpClient::get(const api::Route& route, const Query& query,
                                            std::chrono::milliseconds timeout, bool note_repeats) const {
    const std::string path(route.path);
    if (stop_.stop_requested()) return std::unexpected(cancelled_error(base_url_ + path));
    // One proof per request: the listener is checked here, not again below.
    // The call's time covers the proof too, so a short wait (the length
    // prior's 50 ms) is the whole time the caller waits.
    const auto started = std::chrono::steady_clock::now();
    const auto check_time = std::min(timeout, std::chrono::milliseconds(2000));
    const auto token = std::string_view(auth_).substr(7);
    const auto check =
        kept_ ? listener_check_of(port_, kept_->check(port_, token, check_time)) : check_listener(check_time);
    const auto left =
        timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (check.kind == ListenerCheck::Kind::Ours && left <= std::chrono::milliseconds(0))
        return std::unexpected(timed_out_error(base_url_ + path));
    if (check.kind == ListenerCheck::Kind::Unreachable && check.timed_out && check_time == timeout)
        return std::unexpected(timed_out_error(base_url_ + path));
    if (check.kind != ListenerCheck::Kind::Ours) return std::unexpected(unproven_error(check, base_url_ + path));
    auto reply = send_unchecked("GET", with_query(path, query), left);
    if (!reply && reply.error().failure == TransportFailure::Cancelled)
        return std::unexpected(cancelled_error(base_url_ + path));
    if (!reply) return std::unexpected(ClientError{reply.error().message, std::nullopt, reply.error().failure});
    return finish(route, *reply, note_repeats);
}

ClientResult<nlohmann::json> McpClient::post_json(const api::Route& route, const nlohmann::json& body,
                                                  std::chrono::milliseconds timeout) const {
    const std::string path(route.path);
    // Under test and in debug builds a body with a key its record does not
    // name (a misspelling) is the program's own fault and is never sent;
    // otherwise the daemon skips the key.
    if (api::wire::unknown_keys_policy() == api::wire::UnknownKeys::refuse)
        if (auto fits = api::check_request(route, body); !fits)
            return std::unexpected(ClientError::plain(fits.error().message()));
    HttpCall call;
    call.method = "POST";
    call.url = base_url_ + path;
    call.headers.emplace_back("Authorization", auth_);
    call.body = body.dump();
    call.timeout = timeout;
    call.stop = stop_;
    for (int attempt = 0;; ++attempt) {
        if (stop_.stop_requested()) return std::unexpected(cancelled_error(call.url));
        const auto check = request_check();
        if (check.kind == ListenerCheck::Kind::Foreign) return std::unexpected(unproven_error(check, call.url));
        auto reply = check.kind == ListenerCheck::Kind::Ours
                         ? http_->send(call)
                         : std::expected<HttpReply, TransportError>(
                               std::unexpected(TransportError{TransportFailure::Connect, check.why}));
        if (reply) return finish(route, *reply);
        const auto failure = reply.error().failure;
        if (failure == TransportFailure::Cancelled) return std::unexpected(cancelled_error(call.url));
        if (failure == TransportFailure::Connect && kept_) kept_->forget();
        if (failure == TransportFailure::Connect && attempt < 2) {
            const auto wait = std::chrono::milliseconds(attempt == 0 ? 150 : 400);
            log::get("tarnwick_lib::mcp_client")
                .debug("mcp post: connection refused (daemon restarting?) — retrying url={} attempt={} wait={}ms",
                        call.url, attempt + 1, wait.count());
            (void)sleep_unless_stopped(stop_, wait);
            continue;
        }
        return std::unexpected(ClientError{
            fmt::format("error sending request for url ({}) [{}]", call.url, transport_class(failure)), std::nullopt,
            failure});
    }
}

ClientResult<nlohmann::json> list_wiki_pages(const McpClient& c, const std::optional<std::string>& page_type,
                                             std::uint64_t limit) {
    Query q{{"limit", std::to_string(limit)}};
    if (page_type) q.emplace_back("type", *page_type);
    return c.get_json(api::routes::get_wiki_list, q);
}

ClientResult<std::string> fetch_identity(const McpClient& c) {
    auto r = c.get_json(api::routes::get_identity);
    if (!r) return std::unexpected(r.error());
    return api::record_from_reply<api::IdentityReply>(*r).identity;
}

ClientResult<bool> fetch_nudges_enabled(const McpClient& c) {
    auto r = c.get_json(api::routes::get_preferences_nudges_enabled);
    if (!r) return std::unexpected(r.error());
    return api::record_from_reply<api::EnabledReply>(*r).enabled;
}

}  // namespace tarnwick::gui::client

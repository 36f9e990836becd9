#include "gui/client/http.h"

#include "core/net/http.h"

namespace tarnwick::gui::client {
namespace {

// A header value is kept only when it is printable ASCII or tab, trimmed,
// not empty, and cut to 64 characters: it only ever describes another program.
std::optional<std::string> clean_header(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    return std::string(v.substr(0, 64));
}

}  // namespace

struct Transport::Shared {
    std::shared_ptr<net::Client> client;  // null when none could be made: then each call connects anew
};

Transport::Transport() : shared_(std::make_unique<Shared>()) {
    if (auto c = net::Client::create()) shared_->client = std::move(*c);
}
Transport::~Transport() = default;

std::expected<HttpReply, TransportError> Transport::send(const HttpCall& call) const {
    net::Request r;
    r.method = call.body && call.method == "GET" ? "POST" : call.method;
    r.url = call.url;
    r.headers = call.headers;
    if (call.body) {
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = *call.body;
    }
    r.timeout = call.timeout;
    r.stop = call.stop;
    // The daemon is on loopback; the token must never leave this machine, nor
    // pass through a proxy.
    r.loopback_only = true;
    const net::Reply got = shared_->client ? shared_->client->perform(r) : net::perform(r);
    if (!got.ok()) {
        TransportError e;
        e.failure = got.failure == net::Failure::Connect   ? TransportFailure::Connect
                    : got.failure == net::Failure::Timeout ? TransportFailure::Timeout
                    : got.failure == net::Failure::Aborted && call.stop.stop_requested()
                        ? TransportFailure::Cancelled
                        : TransportFailure::Send;
        e.message = "error sending request for url (" + call.url + "): " + got.error;
        return std::unexpected(std::move(e));
    }
    HttpReply reply;
    reply.status = got.status;
    reply.body = got.body;
    if (auto v = got.header("server")) reply.server = clean_header(*v);
    if (auto v = got.header("x-powered-by")) reply.powered_by = clean_header(*v);
    return reply;
}

std::string status_text(int status) { return net::status_text(status); }
std::string encode_query_value(std::string_view value) { return net::url_escape(value); }

}  // namespace tarnwick::gui::client

#include "bridge/http.h"

#include "core/net/http.h"

namespace tarnwick::bridge {

namespace {

// One client for the process, so that calls to the daemon reuse its kept
// connections; none when it could not be made, and each call connects anew.
const std::shared_ptr<net::Client>& daemon_client() {
    static const std::shared_ptr<net::Client> client = [] {
        auto c = net::Client::create();
        return c ? std::move(*c) : std::shared_ptr<net::Client>();
    }();
    return client;
}

}  // namespace

Result<HttpResponse> http_send(const HttpRequest& request) {
    net::Request r;
    r.method = request.method == "POST" ? "POST" : "GET";
    r.url = request.url;
    r.headers = request.headers;
    if (r.method == "POST") r.body = request.body;
    r.timeout = request.timeout;
    r.http_1_1 = true;
    // Loopback requests must not be sent through a proxy from the environment.
    r.proxy = net::Proxy::NotForLoopback;
    const auto& client = daemon_client();
    net::Reply reply = client ? client->perform(r) : net::perform(r);
    if (!reply.ok()) return fail(std::move(reply.error), "transport");
    return HttpResponse{reply.status, std::move(reply.body)};
}

std::string reason_phrase(long status) { return net::reason_phrase(status); }

}  // namespace tarnwick::bridge

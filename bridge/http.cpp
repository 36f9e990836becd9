#include "bridge/http.h"

#include "core/net/http.h"

namespace tarnwick::bridge {

std::expected<HttpResponse, std::string> http_send(const HttpRequest& request) {
    net::Request r;
    r.method = request.method == "POST" ? "POST" : "GET";
    r.url = request.url;
    r.headers = request.headers;
    if (r.method == "POST") r.body = request.body;
    r.timeout = request.timeout;
    r.http_1_1 = true;
    // Loopback requests must not be sent through a proxy from the environment.
    r.proxy = net::Proxy::NotForLoopback;
    net::Reply reply = net::perform(r);
    if (!reply.ok()) return std::unexpected(std::move(reply.error));
    return HttpResponse{reply.status, std::move(reply.body)};
}

std::string reason_phrase(long status) { return net::reason_phrase(status); }

}  // namespace tarnwick::bridge

#include "bridge/http.h"

#include "core/net/http.h"

namespace tarnwick::bridge {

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
    net::Reply reply = net::perform(r);
    if (!reply.ok()) return fail(std::move(reply.error), "transport");
    return HttpResponse{reply.status, std::move(reply.body)};
}

std::string reason_phrase(long status) { return net::reason_phrase(status); }

}  // namespace tarnwick::bridge

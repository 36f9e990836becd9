#include "gui/e2e/realtime_routes.h"

#include "core/net/http.h"

namespace tarnwick::gui::e2e {

ControlResponse realtime_stand_in(std::uint16_t port, const std::string& method, const std::string& target) {
    net::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port) + target;
    if (method == "POST") r.body = "";
    r.loopback_only = true;
    r.timeout = std::chrono::seconds(5);
    const auto reply = net::perform(r);
    if (!reply.ok()) return {500, {{"error", "the realtime stand-in does not answer: " + reply.error}}};
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    if (body.is_discarded()) return {500, {{"error", "the realtime stand-in answered no JSON"}}};
    return {static_cast<std::uint16_t>(reply.status), std::move(body)};
}

void add_realtime_routes(RouteTable& routes, std::uint16_t port) {
    routes.add("GET", "/realtime", [port](const ControlRequest&) -> ControlResponse {
        if (port != 0) return realtime_stand_in(port, "GET", "/realtime");
        return {200,
                {{"url", nullptr},
                 {"mode", "normal"},
                 {"accepted", 0},
                 {"handshakes", 0},
                 {"transcript_delay_ms", 0},
                 {"transcript", "normal"},
                 {"commits", nlohmann::json::array()}}};
    });
    if (port == 0) return;
    routes.add("POST", "/realtime", [port](const ControlRequest& req) {
        return realtime_stand_in(port, "POST", "/realtime" + (req.query.empty() ? "" : "?" + req.query));
    });
    for (const char* path : {"/realtime/drop", "/realtime/mute"})
        routes.add("POST", path, [port, path = std::string(path)](const ControlRequest&) {
            return realtime_stand_in(port, "POST", path);
        });
}

}  // namespace tarnwick::gui::e2e

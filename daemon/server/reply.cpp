#include "daemon/server/reply.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarnwick::server {

RouteError::RouteError(const Error& e)
    : message(e.contexts().empty() ? e.message() : e.contexts().back()) {}

RouteError RouteError::inline_failure(std::string message, std::string kind,
                                      std::optional<std::string> detail) {
    RouteError e(std::move(message));
    e.kind = std::move(kind);
    e.detail = std::move(detail);
    return e;
}

RouteError RouteError::work_conflict(std::string message, std::string detail) {
    RouteError e(std::move(message));
    e.detail = std::move(detail);
    e.conflict = true;
    return e;
}

std::string dump_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

std::string with_head(std::string_view status_line, const std::string& body) {
    std::string out = fmt::format(
        "{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        status_line, body.size());
    out.reserve(out.size() + body.size());
    out += body;
    return out;
}

}  // namespace

std::string format_json_reply(const nlohmann::json& value) {
    return with_head("HTTP/1.1 200 OK", dump_json(value));
}

std::string format_error_reply(int status, std::string_view message, const std::optional<std::string>& kind,
                               const std::optional<std::string>& detail) {
    nlohmann::json body = nlohmann::json::object();
    body["error"] = message;
    if (kind) body["kind"] = *kind;
    if (detail) body["detail"] = *detail;
    return with_head(fmt::format("HTTP/1.1 {}", status), dump_json(body));
}

std::string format_route_error(const RouteError& e) {
    return format_error_reply(e.status(), e.message, e.kind, e.detail);
}

}  // namespace tarnwick::server

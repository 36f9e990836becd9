// What the API server writes back: a 200 with a JSON value, or an error
// status with {"error", "kind"?, "detail"?}. A reply after which the
// connection closes says so with `Connection: close`; one on a connection
// kept for the next request leaves the header out (HTTP/1.1's default).
//
// JSON is written compactly; nlohmann::json keeps object keys in a sorted map,
// so every object comes out with its keys in ascending byte order.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/desktop/failure_kinds.h"

namespace tarnwick::server {

// Failure kinds a route error may carry, in their fixed order. The daemon
// itself raises only a few of them; the desktop program classifies the rest.
inline constexpr auto kInlineErrorKinds = failure_kinds::wire_names();

// Error codes that mark a request the daemon cannot serve as it was sent,
// for the layers below the routes to give their failures; each is answered
// with its own client status (see client_status_for_code).
inline constexpr std::string_view kBadRequestCode = "bad_request";    // 400
inline constexpr std::string_view kInvalidBodyCode = "invalid_body";  // 400
inline constexpr std::string_view kSignedOutCode = "signed_out";      // 403: needs the user signed in
inline constexpr std::string_view kNoSuchItemCode = "no_such_item";   // 404: names an item that is not there
inline constexpr std::string_view kStateConflictCode = "state_conflict";  // 409: not possible in the present state
inline constexpr std::string_view kTooLargeCode = "too_large";        // 413
// 503: the model a route needs did not answer (or timed out); the daemon
// itself did not fail, and a later try may succeed.
inline constexpr std::string_view kModelUnavailableCode = "model_unavailable";

// The client status of an error code above, or 0 for any other code (the
// daemon failed).
int client_status_for_code(std::string_view code);

// A failed route, batch or dispatch: 409 for a work conflict; a 4xx with
// its reason for a request the daemon cannot serve as sent (an unknown
// route, a body that does not decode, a missing argument, a batch over its
// bounds), so that a client can tell its own mistake from the daemon's
// failure; 500 only when the daemon failed.
struct RouteError {
    std::string message;
    std::optional<std::string> kind;    // one of kInlineErrorKinds
    std::optional<std::string> detail;  // for a conflict: "changed" or "merged"
    bool conflict = false;
    int client_status = 0;  // 400..499 for a client error, 503 when a model did not answer or the data is read-only, 507 when the disk is full, else 0

    RouteError() = default;
    explicit RouteError(std::string msg) : message(std::move(msg)) {}
    // Takes the error's outermost text (its last context, else its message),
    // without the chain below it. An error whose code is one of the client
    // codes above is a client error with that code's status.
    RouteError(const Error& e);  // NOLINT: implicit on purpose, routes return core errors

    static RouteError inline_failure(std::string message, std::string kind,
                                     std::optional<std::string> detail = std::nullopt);
    static RouteError work_conflict(std::string message, std::string detail);
    static RouteError client_error(int status, std::string message);
    static RouteError bad_request(std::string message) { return client_error(400, std::move(message)); }
    static RouteError no_such_item(std::string message) { return client_error(404, std::move(message)); }

    int status() const { return conflict ? 409 : client_status != 0 ? client_status : 500; }
};

// What the connection does once the reply is written.
enum class AfterReply { close, keep_open };

// Full reply texts, head and body.
std::string format_json_reply(const nlohmann::json& value, AfterReply after = AfterReply::close);
std::string format_error_reply(int status, std::string_view message,
                               const std::optional<std::string>& kind = std::nullopt,
                               const std::optional<std::string>& detail = std::nullopt,
                               AfterReply after = AfterReply::close);
std::string format_route_error(const RouteError& e, AfterReply after = AfterReply::close);
// The head's line for `after`: "Connection: close\r\n" or nothing.
std::string_view connection_line(AfterReply after);
// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_json(const nlohmann::json& value);

}  // namespace tarnwick::server

// How a failed daemon request looks to the desktop program: the daemon's own
// error record (status, body, failure kind, detail, and whether another
// program answered on the daemon's port), or a transport failure, or a reply
// that could not be decoded. Callers that only show text use `message`.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <type_traits>

#include "base/result.h"
#include "core/desktop/failure_kinds.h"
#include "gui/client/http.h"

namespace tarnwick::gui::client {

// The failure kinds shared with the daemon (core/desktop/failure_kinds.h).
using InlineErrorKind = failure_kinds::Kind;
inline constexpr std::size_t kInlineErrorKindCount = failure_kinds::kCount;

using failure_kinds::debug_name;
using failure_kinds::wire_name;
inline std::optional<InlineErrorKind> kind_from_wire(std::string_view text) { return failure_kinds::from_wire(text); }

struct DaemonError {
    std::string status;  // "409 Conflict"
    std::string body;
    std::optional<InlineErrorKind> kind;
    std::optional<std::string> detail;
    bool foreign = false;

    // "daemon <status>: <body>", or "... : foreign listener on daemon port".
    std::string display() const;
    std::string debug() const;
};

// Builds the record of a reply whose status lies outside 200..299.
DaemonError decode_error_reply(int status, std::string_view body);

struct ClientError {
    std::string message;                     // one line, shown to users as it is
    std::optional<DaemonError> daemon;       // set for an error reply of the daemon (or a foreign program)
    std::optional<TransportFailure> transport;  // set when no reply arrived

    static ClientError plain(std::string m) { return ClientError{std::move(m), std::nullopt, std::nullopt}; }
    // The general error value, for callers outside the client.
    Error to_error() const;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

// Success rule of a 2xx reply: any JSON value, or the decoding error texts.
// With `note_repeats` an object that gives a key twice keeps a note of the
// key (base/json_read.h), so a record reader can refuse the repeat.
ClientResult<nlohmann::json> decode_json_reply(int status, std::string_view body, bool note_repeats = false);

// Turns a client result into the general Result used by command handlers.
template <class T>
Result<T> to_result(ClientResult<T> r) {
    if (!r) return fail(r.error().to_error());
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

}  // namespace tarnwick::gui::client

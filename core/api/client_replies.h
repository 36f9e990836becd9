// Reply records of the routes the desktop program's own features and the
// bridge read (an assistant's hello, the identity document, the
// screen-access state and ask, the title of the window in front) as C++ types the daemon writes and the program reads through one
// field list (core/api/typed_record.h); replies::identity() and the others
// in client_replies.cpp are their wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// POST /mcp/client-hello: whether the daemon sees this assistant for the
// first time.
struct ClientHelloReply {
    bool is_new = false;
    bool ok = true;
    bool operator==(const ClientHelloReply&) const = default;
};
constexpr auto record_fields(const ClientHelloReply*) {
    using R = ClientHelloReply;
    return std::tuple{field("new", &R::is_new), field("ok", &R::ok)};
}

// GET /identity: the identity document with the user's pinned pages.
struct IdentityReply {
    std::string identity;
    bool operator==(const IdentityReply&) const = default;
};
constexpr auto record_fields(const IdentityReply*) { return std::tuple{field("identity", &IdentityReply::identity)}; }

// GET /ax-trusted: whether the daemon may read other programs' windows
// (`trusted`), whether its reading works and controls them, and how long it
// has run. A reply without `working` counts as working.
struct AxTrustedReply {
    bool control = false;
    bool trusted = false;
    std::uint64_t uptime_s = 0;
    bool working = true;
    bool operator==(const AxTrustedReply&) const = default;
};
constexpr auto record_fields(const AxTrustedReply*) {
    using R = AxTrustedReply;
    return std::tuple{field("control", &R::control), field("trusted", &R::trusted), field("uptime_s", &R::uptime_s),
                      field("working", &R::working)};
}

// POST /request-accessibility-permission: whether the daemon may read the screen.
struct AccessibilityPermissionReply {
    bool trusted = false;
    bool operator==(const AccessibilityPermissionReply&) const = default;
};
constexpr auto record_fields(const AccessibilityPermissionReply*) {
    return std::tuple{field("trusted", &AccessibilityPermissionReply::trusted)};
}

// GET /capture/frontmost-title: the title of the window in front; none
// while capture rests or for a window it leaves out.
struct FrontmostTitleReply {
    std::optional<std::string> window_title;
    bool operator==(const FrontmostTitleReply&) const = default;
};
constexpr auto record_fields(const FrontmostTitleReply*) {
    return std::tuple{field("window_title", &FrontmostTitleReply::window_title)};
}

// POST /mcp/registration: the assistants' registration switch as set.
struct McpRegistrationReply {
    bool enabled = false;
    bool ok = true;
    bool operator==(const McpRegistrationReply&) const = default;
};
constexpr auto record_fields(const McpRegistrationReply*) {
    return std::tuple{field("enabled", &McpRegistrationReply::enabled), field("ok", &McpRegistrationReply::ok)};
}

// GET /mcp/clients: each assistant program found on this machine and
// whether Tarnwick is registered with it, and the registration switch.
struct McpClientStatusReply {
    std::string display;
    std::string id;
    bool registered = false;
    bool operator==(const McpClientStatusReply&) const = default;
};
constexpr const char* record_name(const McpClientStatusReply*) { return "McpClientStatus"; }
constexpr auto record_fields(const McpClientStatusReply*) {
    using R = McpClientStatusReply;
    return std::tuple{field("display", &R::display), field("id", &R::id), field("registered", &R::registered)};
}
struct McpClientsReply {
    std::vector<McpClientStatusReply> clients;
    bool enabled = false;
    bool operator==(const McpClientsReply&) const = default;
};
constexpr auto record_fields(const McpClientsReply*) {
    return std::tuple{field("clients", &McpClientsReply::clients), field("enabled", &McpClientsReply::enabled)};
}

// GET /mcp/clients/seen: the assistants that said hello since the daemon
// started, the latest first; `active` within the last five minutes.
struct SeenClientReply {
    bool active = false;
    std::int64_t first_seen = 0;
    std::int64_t last_seen = 0;
    std::string name;
    std::uint64_t sessions = 0;
    std::optional<std::string> version;
    bool operator==(const SeenClientReply&) const = default;
};
constexpr const char* record_name(const SeenClientReply*) { return "SeenClient"; }
constexpr auto record_fields(const SeenClientReply*) {
    using R = SeenClientReply;
    return std::tuple{field("active", &R::active),     field("first_seen", &R::first_seen),
                      field("last_seen", &R::last_seen), field("name", &R::name),
                      field("sessions", &R::sessions), field("version", &R::version)};
}
struct McpClientsSeenReply {
    std::vector<SeenClientReply> clients;
    bool operator==(const McpClientsSeenReply&) const = default;
};
constexpr auto record_fields(const McpClientsSeenReply*) {
    return std::tuple{field("clients", &McpClientsSeenReply::clients)};
}

// GET /mcp/activity: the latest use of the memory by an assistant (its
// name, the kind of use, when in milliseconds since the epoch); all none
// before any.
struct McpActivityReply {
    std::optional<std::string> client;
    std::optional<std::string> kind;
    std::optional<std::int64_t> last_ms;
    bool operator==(const McpActivityReply&) const = default;
};
constexpr auto record_fields(const McpActivityReply*) {
    using R = McpActivityReply;
    return std::tuple{field("client", &R::client), field("kind", &R::kind), field("last_ms", &R::last_ms)};
}

}  // namespace tarnwick::api

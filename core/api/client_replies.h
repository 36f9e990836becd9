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

// POST /request-ax-permission: whether the daemon may read the screen.
struct AxPermissionReply {
    bool trusted = false;
    bool operator==(const AxPermissionReply&) const = default;
};
constexpr auto record_fields(const AxPermissionReply*) {
    return std::tuple{field("trusted", &AxPermissionReply::trusted)};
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

}  // namespace tarnwick::api

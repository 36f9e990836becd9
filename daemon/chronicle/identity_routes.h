// The identity routes: GET /identity (the identity document with the
// user's pinned memory corrections), POST /identity/set-name and POST
// /identity/append (the two edits users make to the identity file).
#pragma once

#include "base/result.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::chronicle {

Result<void> register_identity_routes(server::RouteTable& table);

}  // namespace tarnwick::chronicle

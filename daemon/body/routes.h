// The message-body routes: GET /inline-rewrite/length-stats, how long the
// user's own messages in one application usually are.
#pragma once

#include "base/result.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::body {

Result<void> register_routes(server::RouteTable& table);

}  // namespace tarnwick::body

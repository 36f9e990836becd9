// The test-mode route that runs send detection and pairing at once
// (POST /e2e/flush-sends) and reports what they made of the deliveries.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "daemon/send/scheduler.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::send {

// What the route shares with the task: the observation source, the body
// deriver, the analytics sink, the style-mining hook and the remembered
// send keys. Its `db` and `user_name` are taken from each request.
Result<void> register_routes(server::RouteTable& table, std::shared_ptr<const SendContext> shared);

}  // namespace tarnwick::send

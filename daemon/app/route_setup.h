// The route table of the running daemon: every feature module that is built
// registers its routes here.
#pragma once

#include <memory>

#include "base/result.h"
#include "daemon/server/routes.h"

namespace tarnwick::runtime {
class GatewayPause;
}
namespace tarnwick::telemetry {
class Client;
}

namespace tarnwick::app {

struct Shared;

// What the boot shares with the routes that start background model work:
// the one model pause of every such task, and the product event client.
// Either may be absent (no pause then, events dropped).
struct RouteServices {
    std::shared_ptr<const runtime::GatewayPause> pause;
    std::shared_ptr<telemetry::Client> telemetry;
};

// The routes read and change the boot's shared objects in `shared` (the
// inline field access the boot hands its desktop to once it has one, what
// the capture publishes, ...); absent: a set of their own that no task feeds.
Result<server::RouteTable> build_route_table(std::shared_ptr<Shared> shared = nullptr, RouteServices services = {});

}  // namespace tarnwick::app

// The route table of the running daemon: every feature module that is built
// registers its routes here.
#pragma once

#include <memory>

#include "base/result.h"
#include "daemon/server/routes.h"

namespace tarnwick::inline_windows {
class Runtime;
}
namespace tarnwick::runtime {
class GatewayPause;
}
namespace tarnwick::telemetry {
class Client;
}

namespace tarnwick::app {

// What the boot shares with the routes that start background model work:
// the one model pause of every such task, and the product event client.
// Either may be absent (no pause then, events dropped).
struct RouteServices {
    std::shared_ptr<const runtime::GatewayPause> pause;
    std::shared_ptr<telemetry::Client> telemetry;
};

// `inline_runtime` is the inline field access the boot hands its desktop
// to once it has one; absent: a runtime of its own without a desktop.
Result<server::RouteTable> build_route_table(std::shared_ptr<inline_windows::Runtime> inline_runtime = nullptr,
                                             RouteServices services = {});

}  // namespace tarnwick::app

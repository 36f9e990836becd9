// The route table of the running daemon: every feature module that is built
// registers its routes here.
#pragma once

#include <memory>

#include "base/result.h"
#include "daemon/server/routes.h"

namespace tarnwick::inline_windows {
class Runtime;
}

namespace tarnwick::app {

// `inline_runtime` is the inline field access the boot hands its desktop
// to once it has one; absent: a runtime of its own without a desktop.
Result<server::RouteTable> build_route_table(std::shared_ptr<inline_windows::Runtime> inline_runtime = nullptr);

}  // namespace tarnwick::app

// The route table of the running daemon: every feature module that is built
// registers its routes here.
#pragma once

#include "core/base/result.h"
#include "daemon/mcp/routes.h"

namespace tarnwick::mcp {

Result<RouteTable> build_route_table();

}  // namespace tarnwick::mcp

// The route table of the running daemon: every feature module that is built
// registers its routes here.
#pragma once

#include "base/result.h"
#include "daemon/server/routes.h"

namespace tarnwick::app {

Result<server::RouteTable> build_route_table();

}  // namespace tarnwick::app

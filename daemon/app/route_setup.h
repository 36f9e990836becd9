// The route table of the running daemon: every feature module that is built
// registers its routes here.
#pragma once

#include <memory>

#include "base/result.h"
#include "daemon/server/routes.h"

namespace tarnwick::app {

struct Shared;

// The routes read and change the boot's shared objects in `shared` (the
// inline field access the boot hands its desktop to once it has one, what
// the capture publishes, ...); absent: a set of their own that no task feeds.
Result<server::RouteTable> build_route_table(std::shared_ptr<Shared> shared = nullptr);

}  // namespace tarnwick::app

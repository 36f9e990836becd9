// The inline routes of the local API: field reading, delivery, the write
// routes, focus and frame questions and target release.
#pragma once

#include <memory>

#include "base/result.h"
#include "daemon/inline/dossier.h"
#include "daemon/inline/runtime.h"
#include "daemon/server/routes.h"

namespace tarnwick::inline_windows {

// `open_loops` lets the recipient dossier list the open loops of a person.
Result<void> register_routes(server::RouteTable& table, std::shared_ptr<Runtime> rt, OpenLoopsReader open_loops = {});
// The routes of the stored outputs and examples (part of register_routes).
Result<void> register_data_routes(server::RouteTable& table, std::shared_ptr<Runtime> rt, OpenLoopsReader open_loops);

// The reply of a failed inline operation.
server::RouteError route_error(const InlineError& e);

}  // namespace tarnwick::inline_windows

// The local API route that deletes, at the user's yes, what was captured
// before of an app or site they have just put on the ignore list.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "daemon/privacy/vectors.h"
#include "daemon/server/routes.h"

namespace tarnwick::privacy {

// The vector index of the request's context, or none (no vector is removed).
using VectorsOf = std::function<std::shared_ptr<const VectorUpkeep>(const server::RouteContext&)>;

Result<void> register_routes(server::RouteTable& table, VectorsOf vectors);

}  // namespace tarnwick::privacy

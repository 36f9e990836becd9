// The import routes with what the wiring hands a job: the attention gate of
// stored notes and the vector index of the search handle.
#pragma once

#include "base/result.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::app {

Result<void> register_import_routes(server::RouteTable& table);

}  // namespace tarnwick::app

// The workflow routes: starting and stopping a recording (a stopped one is
// turned into a skill document in the background), listing workflows and
// setting their status.
#pragma once

#include "base/result.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::workflow {

Result<void> register_routes(server::RouteTable& table);

}  // namespace tarnwick::workflow

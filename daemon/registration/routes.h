// The registration routes: GET /mcp/clients (the known clients, whether
// each is installed and registered), POST /mcp/registration (the user's
// switch) and POST /mcp/register (a registration run now).
#pragma once

#include "base/result.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::registration {

Result<void> register_routes(server::RouteTable& table);

}  // namespace tarnwick::registration

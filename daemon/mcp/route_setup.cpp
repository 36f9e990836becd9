#include "daemon/mcp/route_setup.h"

#include "daemon/capture/routes.h"
#include "daemon/mcp/clients.h"
#include "daemon/search/routes.h"
#include "daemon/search/wiki_routes.h"

namespace tarnwick::mcp {

Result<RouteTable> build_route_table() {
    RouteTable table;
    // One line per feature module, each registering its own paths.
    TW_TRY(register_mcp_client_routes(table));
    TW_TRY(capture::register_capture_routes(table));
    TW_TRY(search::register_search_routes(table));
    TW_TRY(search::register_wiki_routes(table));
    return table;
}

}  // namespace tarnwick::mcp

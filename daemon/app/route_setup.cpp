#include "daemon/app/route_setup.h"

#include "daemon/body/routes.h"
#include "daemon/calendar/source_app.h"
#include "daemon/capture/routes.h"
#include "daemon/import/routes.h"
#include "daemon/outcome/routes.h"
#include "daemon/app/send_wiring.h"
#include "daemon/send/routes.h"
#include "daemon/registration/routes.h"
#include "daemon/search/handle.h"
#include "daemon/search/routes.h"
#include "daemon/search/vector.h"
#include "daemon/search/wiki_routes.h"
#include "daemon/server/clients.h"
#include "daemon/server/routes.h"

namespace tarnwick::app {

Result<server::RouteTable> build_route_table() {
    server::RouteTable table;
    // One line per feature module, each registering its own paths.
    TW_TRY(server::register_mcp_client_routes(table));
    TW_TRY(registration::register_routes(table));
    TW_TRY(body::register_routes(table));
    TW_TRY(capture::register_capture_routes(table));
    TW_TRY(search::register_search_routes(table));
    TW_TRY(search::register_wiki_routes(table));
    TW_TRY(import::register_routes(table, [](const server::RouteContext& ctx, import::CommitDeps& deps) {
        deps.attention_gate = calendar::attention_gate();
        if (auto h = ctx.search)
            deps.index = [h](std::string_view id, std::string_view text, bool is_new) {
                if (is_new)
                    search::vector::index_key(h->vector, id, text);
                else
                    search::vector::refresh_key(h->vector, id, text);
            };
    }));
    TW_TRY(outcome::register_routes(table, outcome::RecordHooks{}));
    TW_TRY(send::register_routes(table, shared_send_context()));
    return table;
}

}  // namespace tarnwick::app

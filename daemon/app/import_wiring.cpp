#include "daemon/app/import_wiring.h"

#include "daemon/calendar/source_app.h"
#include "daemon/import/routes.h"
#include "daemon/search/handle.h"
#include "daemon/search/vector.h"
#include "daemon/server/routes.h"

namespace tarnwick::app {

Result<void> register_import_routes(server::RouteTable& table) {
    return import::register_routes(table, [](const server::RouteContext& ctx, import::CommitDeps& deps) {
        deps.attention_gate = calendar::attention_gate();
        if (auto h = ctx.search)
            deps.index = [h](std::string_view id, std::string_view text, bool is_new) {
                if (is_new)
                    search::vector::index_key(h->vector, id, text);
                else
                    search::vector::refresh_key(h->vector, id, text);
            };
    });
}

}  // namespace tarnwick::app

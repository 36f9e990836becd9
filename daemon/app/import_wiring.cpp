#include "daemon/app/import_wiring.h"

#include "core/settings/config.h"
#include "daemon/calendar/source_app.h"
#include "daemon/chat/fold.h"
#include "daemon/import/routes.h"
#include "daemon/runtime/state.h"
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
        // Imported turns become transcripts through chat memory's own fold,
        // under its lock, with the same activity cap as its periodic pass.
        if (ctx.db && ctx.app) {
            const std::uint64_t cap = ctx.settings ? ctx.settings->working_memory_capacity
                                                   : config::Config{}.working_memory_capacity;
            deps.fold = [db = ctx.db, app = ctx.app, cap](std::int64_t now) -> Result<import::FoldOutcome> {
                auto redactor = app->redactor();
                auto out = TW_TRY(chat_fold::fold_pending(*db, *redactor, now, cap));
                import::FoldOutcome o;
                o.turns_folded = out.turns;
                for (auto& snap : out.snapshots)
                    o.transcripts.push_back({std::move(snap.snapshot_id), std::move(snap.content), snap.is_new});
                return o;
            };
            deps.hold_fold = [] { return std::make_shared<std::unique_lock<RecursiveMutex>>(chat_fold::hold()); };
        }
    });
}

}  // namespace tarnwick::app

#include "daemon/app/route_setup.h"
#include "daemon/app/import_wiring.h"
#include "daemon/app/desktop_scene.h"
#include "daemon/app/diagnostics_wiring.h"
#include "daemon/app/attention_wiring.h"
#include "daemon/app/boot_tasks.h"
#include "daemon/attention/routes.h"

#include "daemon/app/nudge_wiring.h"
#include "daemon/app/loop_wiring.h"
#include "daemon/body/routes.h"
#include "daemon/capture/routes.h"
#include "daemon/loops/routes.h"
#include "daemon/loops/store.h"
#include "daemon/chronicle/routes.h"
#include "daemon/inline/routes.h"
#include "daemon/outcome/routes.h"
#include "daemon/preferences/routes.h"
#include "daemon/privacy/routes.h"
#include "daemon/stats/routes.h"
#include "daemon/app/shared.h"
#include "daemon/send/routes.h"
#include "daemon/feedback/actions.h"
#include "daemon/registration/routes.h"
#include "daemon/search/context_route.h"
#include "daemon/search/routes.h"
#include "daemon/search/wiki_routes.h"
#include "daemon/server/clients.h"
#include "daemon/style/routes.h"
#include "daemon/style/stated_task.h"
#include "daemon/timetrack/routes.h"
#include "daemon/workflow/routes.h"
#include "daemon/app/work_wiring.h"
#include "daemon/work/routes.h"
#include "daemon/chat/routes.h"
#include "daemon/search/handle.h"
#include "daemon/search/jobs.h"

namespace tarnwick::app {

namespace {

// The recipient dossier lists the open loops that involve the person.
inline_windows::OpenLoopsReader inline_open_loops() {
    return [](db::Connection& c, std::int64_t limit) -> Result<std::vector<inline_windows::OpenLoopMention>> {
        std::vector<inline_windows::OpenLoopMention> out;
        for (auto& l : TW_TRY(loops::list_open_loops(c, limit)))
            out.push_back({std::move(l.person), std::move(l.summary), l.first_seen_at});
        return out;
    };
}

}  // namespace

Result<server::RouteTable> build_route_table(std::shared_ptr<Shared> shared, RouteServices services) {
    if (!shared) shared = make_shared_objects();
    server::RouteTable table;
    // One line per feature module, each registering its own paths.
    TW_TRY(server::register_mcp_client_routes(table));
    TW_TRY(registration::register_routes(table));
    TW_TRY(body::register_routes(table));
    TW_TRY(capture::register_capture_routes(table, shared->capture));
    TW_TRY(privacy::register_routes(table, [](const server::RouteContext& ctx) { return boot::vector_upkeep(ctx.search); }));
    TW_TRY(inline_windows::register_routes(table, shared->inline_runtime, inline_open_loops()));
    TW_TRY(search::register_search_routes(table));
    TW_TRY(search::register_wiki_routes(table));
    TW_TRY(loops::register_routes(table, loop_pass_options(services.pause, services.telemetry)));
    TW_TRY(style::register_routes(table));
    TW_TRY(chronicle::register_routes(table));
    TW_TRY(register_import_routes(table));
    {
        // Recorded instructions reach the stated rules: edit-mode rewrites
        // and template feedback wake its task, others are classified at once.
        auto stated = shared->stated;
        outcome::RecordHooks hooks;
        hooks.wake = [stated] { stated->wake(); };
        hooks.offer_instruction = [stated](const std::string& app, const std::string& domain,
                                           const std::string& instruction) { stated->offer(app, domain, instruction); };
        TW_TRY(outcome::register_routes(table, std::move(hooks)));
    }
    TW_TRY(send::register_routes(table, shared->send));
    TW_TRY(register_desktop_scene_route(table, shared->desktop_scene));
    TW_TRY(feedback::register_routes(table, shared->feedback));
    TW_TRY(timetrack::register_routes(table));
    auto nudge_deps = nudge_route_deps(shared->nudge_clock);
    add_attention_services(nudge_deps.services, nullptr, shared->nudge_clock);
    add_work_services(nudge_deps.services);
    TW_TRY(nudges::register_routes(table, std::move(nudge_deps)));
    TW_TRY(workflow::register_routes(table));
    TW_TRY(preferences::register_routes(table));
    TW_TRY(stats::register_routes(table));
    TW_TRY(diagnostics::register_routes(table, diagnostics_options(*shared->diagnostics, shared->capture)));
    // A flushed transcript's vector entry is refreshed off the request.
    TW_TRY(chat::register_routes(table, [](const server::RouteContext& ctx, const chat_fold::FoldedSnapshot& s) {
        if (const auto& h = ctx.search; h && h->blocking)
            search::index_one(*h->blocking, h->vector, {s.snapshot_id, s.content, false});
    }));
    TW_TRY(attention::register_routes(table, attention_route_deps()));
    TW_TRY(search::register_context_route(table));
    TW_TRY(work::register_routes(table, work_services(), work_pattern_services()));
    return table;
}

}  // namespace tarnwick::app

#include "daemon/diagnostics/routes.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "daemon/db/db.h"
#include "daemon/db/snapshot_reads.h"
#include "daemon/diagnostics/bundle.h"
#include "core/api/body_decode.h"
#include "daemon/server/query.h"
#include "daemon/server/routes.h"
#include "core/api/e2e_replies.h"
#include "core/api/e2e_requests.h"

namespace tarnwick::diagnostics {

namespace {

using nlohmann::json;
using server::RouteError;
using server::RouteResult;

// Snapshots of one application seen since a time, newest first.
Result<std::vector<api::E2eSnapshotReply>> e2e_snapshots(db::Connection& c, std::string_view app, std::int64_t since,
                                                         std::int64_t limit) {
    std::vector<api::E2eSnapshotReply> out;
    for (auto& s : TW_TRY(db::recently_seen_in_app(c, app, since, limit)))
        out.push_back({.app = std::move(s.app),
                       .body = s.body.value_or(""),
                       .captured_at = s.captured_at,
                       .content = std::move(s.content),
                       .last_seen_at = s.last_seen_at,
                       .url = s.url.value_or(""),
                       .window_title = std::move(s.window_title)});
    return out;
}

}  // namespace

Result<void> register_routes(server::RouteTable& table, Options options) {
    auto opts = std::make_shared<const Options>(std::move(options));

    TW_TRY(table.add_get_blocking(api::routes::get_diagnostics_bundle, [opts](const server::GetRequest& r) -> RouteResult {
        Sources s;
        s.db = r.ctx.db;
        s.config = r.ctx.settings;
        s.app = r.ctx.app;
        s.ring = opts->ring;
        s.capture_health = opts->capture_health;
        s.version = opts->version;
        s.uptime_s = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - opts->started).count());
        return bundle(s);
    }));

    TW_TRY(table.add_get_sync(api::routes::get_diagnostics_system_prompts, [](const server::GetRequest& r) -> RouteResult {
        return system_prompts(server::query_list(server::query_text(r.query, "fps")).value_or(std::vector<std::string>{}));
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_e2e_snapshots, [](const server::PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::E2eSnapshotsRequest>(api::routes::post_e2e_snapshots, r.body);
        if (!req) return std::unexpected(req.error());
        const std::int64_t limit = req->limit ? static_cast<std::int64_t>(std::min<std::uint64_t>(*req->limit, 50)) : 10;
        if (!r.ctx.db) return std::unexpected(RouteError("the database is not open"));
        const std::string app = req->app;
        const std::int64_t since = req->since;
        auto rows = r.ctx.db->read([&](db::Connection& c) { return e2e_snapshots(c, app, since, limit); });
        if (!rows) return std::unexpected(RouteError(rows.error().to_string()));
        return api::record_to_json(api::E2eSnapshotsReply{.snapshots = std::move(*rows)});
    }));
    return {};
}

}  // namespace tarnwick::diagnostics

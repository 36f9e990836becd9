#include "daemon/body/routes.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "base/unicode.h"
#include "core/api/rewrite_replies.h"
#include "core/settings/config.h"
#include "daemon/body/reply_length.h"
#include "daemon/body/reply_stats.h"
#include "daemon/db/db.h"
#include "daemon/runtime/state.h"
#include "daemon/server/query.h"
#include "daemon/server/routes.h"

namespace tarnwick::body {

using server::GetRequest;
using server::RouteError;
using server::RouteResult;

Result<void> register_routes(server::RouteTable& table) {
    // The statistics cache lives with the route; its refreshes run on the
    // blocking pool.
    auto stats = std::make_shared<reply_stats::Cache>();
    TW_TRY(table.add_get_blocking(api::routes::get_inline_rewrite_length_stats, [stats](const GetRequest& r) -> RouteResult {
        const std::string app(text::trim_ws(server::query_text(r.query, "app").value_or("")));
        if (app.empty()) return std::unexpected(RouteError::bad_request("app parameter required"));
        if (!r.ctx.db || !r.ctx.blocking) return std::unexpected(RouteError("search is not available"));
        const std::filesystem::path identity = r.ctx.settings ? r.ctx.settings->identity_path : std::filesystem::path();
        BlockingPool* pool = r.ctx.blocking;
        reply_stats::Spawn refresh = [pool](std::function<void()> job) {
            pool->post(std::move(job));
        };
        const std::string key = text::to_lower(app);
        reply_stats::Compute compute = [key](db::Connection& c, const std::optional<std::string>& name)
            -> Result<reply_stats::Value> {
            if (!name || name->empty()) return reply_stats::Value();
            return compute_reply_length_stats(c, key, *name);
        };
        auto v = stats->lookup_for_route(identity, app, r.ctx.db, compute, refresh);
        if (!v) return std::unexpected(RouteError(v.error()));
        if (!*v) return api::record_to_json(api::LengthStatsReply{});
        const auto& s = **v;
        return api::record_to_json(api::LengthStatsReply{.n = s.n, .p25 = s.p25, .p50 = s.p50, .p75 = s.p75});
    }));
    return {};
}

}  // namespace tarnwick::body

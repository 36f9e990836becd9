#include "daemon/body/routes.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "base/unicode.h"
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
    TW_TRY(table.add_get("/inline-rewrite/length-stats", [stats](const GetRequest& r) -> boost::asio::awaitable<RouteResult> {
        const std::string app(text::trim_ws(server::query_text(r.query, "app").value_or("")));
        if (app.empty()) co_return std::unexpected(RouteError("app parameter required"));
        if (!r.ctx.db || !r.ctx.blocking) co_return std::unexpected(RouteError("search is not available"));
        std::shared_ptr<db::Db> db = r.ctx.db;
        const std::filesystem::path identity = r.ctx.settings ? r.ctx.settings->identity_path : std::filesystem::path();
        std::shared_ptr<reply_stats::Cache> cache = stats;
        BlockingPool* pool = r.ctx.blocking;
        reply_stats::Spawn refresh = [pool](std::function<void()> job) {
            boost::asio::post(pool->executor(), std::move(job));
        };
        auto fn = [db, identity, app, cache, refresh]() -> Result<nlohmann::json> {
            const std::string key = text::to_lower(app);
            reply_stats::Compute compute = [key](db::Connection& c, const std::optional<std::string>& name)
                -> Result<reply_stats::Value> {
                if (!name || name->empty()) return reply_stats::Value();
                return compute_reply_length_stats(c, key, *name);
            };
            auto v = TW_TRY(cache->lookup_for_route(identity, app, db, compute, refresh));
            if (!v) return nlohmann::json{{"n", 0}};
            return nlohmann::json{{"n", v->n}, {"p25", v->p25}, {"p50", v->p50}, {"p75", v->p75}};
        };
        try {
            Result<nlohmann::json> out = co_await run_blocking(*r.ctx.blocking, fn);
            if (!out) co_return std::unexpected(RouteError(out.error()));
            co_return std::move(*out);
        } catch (const std::exception& e) {
            co_return std::unexpected(RouteError(std::string("reply length job failed: ") + e.what()));
        }
    }));
    return {};
}

}  // namespace tarnwick::body

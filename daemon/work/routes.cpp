#include "daemon/work/routes.h"

#include <chrono>
#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/api/work_replies.h"
#include "core/settings/config.h"
#include "daemon/db/db.h"
#include "daemon/runtime/state.h"
#include "daemon/server/query.h"
#include "daemon/server/routes.h"
#include "daemon/work/work_attention.h"

namespace tarnwick::work {

using nlohmann::json;
using server::RouteError;
using server::RouteResult;

namespace {

constexpr const char* kFactsCoverage =
    "Index knowledge time; as_of is source date, not a guaranteed effective event date. invalid_at marks "
    "supersession. Sources remain retrievable.";

}  // namespace

Result<json> work_facts_json(db::Connection& c, std::string_view q, std::optional<std::int64_t> known_at) {
    auto st = TW_TRY(c.cached(
        "SELECT fact_id,slug,fact,as_of,source_snapshot_id,created_at,last_confirmed_at,invalid_at,importance FROM "
        "wiki_facts WHERE (?1='' OR instr(lower(fact),lower(?1))>0) AND (?2 IS NULL OR (created_at<=?2 AND "
        "(invalid_at IS NULL OR invalid_at>?2))) ORDER BY created_at DESC,fact_id DESC LIMIT ?3"));
    TW_TRY(st.bind(1, q));
    TW_TRY(st.bind(2, known_at));
    TW_TRY(st.bind(3, std::int64_t{50}));
    api::WorkFactsReply out{.coverage = kFactsCoverage, .known_at = known_at};
    while (TW_TRY(st.step())) {
        api::WorkFactRow fact{.as_of = TW_TRY(st.opt_text(3)),
                              .created_at = TW_TRY(st.int64(5)),
                              .fact = TW_TRY(st.text(2)),
                              .fact_id = TW_TRY(st.int64(0)),
                              .invalid_at = TW_TRY(st.opt_int64(7)),
                              .last_confirmed_at = TW_TRY(st.int64(6)),
                              .slug = TW_TRY(st.text(1)),
                              .source_snapshot_id = TW_TRY(st.opt_text(4))};
        if (const auto importance = TW_TRY(st.opt_real(8)); importance && std::isfinite(*importance))
            fact.importance = *importance;
        out.facts.push_back(std::move(fact));
    }
    return api::record_to_json(out);
}

Result<json> work_context_json(db::Connection& c, const executive::WorkServices& services, std::string_view q,
                               std::string_view summary, std::int64_t now) {
    if (summary == "morning_brief" || summary == "evening_wrap")
        return work_attention::load_with_last_shown(c, services, now, summary, 4);
    return executive::build_packet(c, services, q, now, 30);
}

Result<void> register_routes(server::RouteTable& table, executive::WorkServices services,
                             work_patterns::Services patterns) {
    auto shared = std::make_shared<const executive::WorkServices>(std::move(services));
    TW_TRY(table.add_get_blocking(api::routes::get_work_context, [shared](const server::GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(RouteError("database not available"));
        const std::string q(server::query_text(r.query, "q").value_or(""));
        const std::string summary(server::query_text(r.query, "summary").value_or(""));
        const std::int64_t now = unix_now();
        auto out = r.ctx.db->read([&](db::Connection& c) { return work_context_json(c, *shared, q, summary, now); });
        if (!out) return std::unexpected(RouteError(out.error()));
        return std::move(*out);
    }));
    TW_TRY(table.add_get_blocking(api::routes::get_work_facts, [](const server::GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(RouteError("database not available"));
        const std::string q(server::query_text(r.query, "q").value_or(""));
        const auto known_at = server::query_i64(server::query_text(r.query, "known_at"));
        auto out = r.ctx.db->read([&](db::Connection& c) { return work_facts_json(c, q, known_at); });
        if (!out) return std::unexpected(RouteError(out.error()));
        return std::move(*out);
    }));
    auto pattern_services = std::make_shared<const work_patterns::Services>(std::move(patterns));
    TW_TRY(table.add_get_blocking(api::routes::get_work_patterns_status, [pattern_services](const server::GetRequest& r) -> RouteResult {
        if (!r.ctx.db || !r.ctx.settings) return std::unexpected(RouteError("database not available"));
        const bool running = r.ctx.app && r.ctx.app->work_patterns_running();
        auto out = work_patterns::status(*r.ctx.db, *pattern_services, r.ctx.settings->identity_path.string(), running,
                                         unix_now());
        if (!out) return std::unexpected(RouteError(out.error()));
        return std::move(*out);
    }));
    return {};
}

}  // namespace tarnwick::work

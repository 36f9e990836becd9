#include "daemon/attention/routes.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "daemon/db/db.h"
#include "daemon/db/open_loop_reads.h"
#include "core/api/body_decode.h"
#include "core/api/chronicle_replies.h"
#include "core/api/promise_replies.h"
#include "daemon/server/query.h"
#include "daemon/server/records.h"
#include "daemon/server/routes.h"
#include "core/api/task_requests.h"

namespace tarnwick::attention {

namespace {

using nlohmann::json;
using server::RouteError;
using server::RouteResult;

constexpr std::size_t kListed = 8;

bool owed_by_other(const db::PromiseRecord& p) {
    auto state = json::parse(p.state_json, nullptr, false);
    if (!state.is_object()) return false;
    auto it = state.find("owner");
    return it != state.end() && it->is_string() && it->get<std::string>() == "other";
}

std::vector<db::PromiseRecord> clipped(const ReportSources& s, std::vector<db::PromiseRecord> list) {
    if (s.clip_promise_records) return s.clip_promise_records(std::move(list), kListed);
    if (list.size() > kListed) list.resize(kListed);
    return list;
}

RouteResult reply(Result<json> out) {
    if (!out) return std::unexpected(RouteError(out.error()));
    return std::move(*out);
}

}  // namespace

Result<json> promises_report(db::Connection& c, const ReportSources& sources, std::string_view q,
                             bool include_closed) {
    auto owed = TW_TRY(collect_promise_items(c, sources, q, include_closed));
    api::PromisesReply out{.coverage = std::string(kPromisesCoverage),
                           .promises = server::promise_rows(clipped(sources, std::move(owed)))};
    // Promises made to the user are listed while open, whatever was asked;
    // they are not the user's work, so admission does not apply.
    std::vector<db::PromiseRecord> waiting;
    for (auto& p : TW_TRY(sources.list_open_promises(c, q, false)))
        if (owed_by_other(p)) waiting.push_back(std::move(p));
    out.waiting_on = server::promise_rows(clipped(sources, std::move(waiting)));
    return api::record_to_json(out);
}

Result<json> update_promise(db::Connection& c, const RouteDeps& deps, std::string_view loop_id,
                            std::string_view action, std::int64_t now) {
    if (!TW_TRY(db::promise_loop_exists(c, loop_id))) return api::record_to_json(api::PromiseUpdatedReply{.ok = false});
    if (action == "add_todo") {
        if (!deps.create_todo_for_loop) return fail("the to-do list is not available");
        // No to-do made (a closed promise) is written as a null id.
        std::optional<std::int64_t> id = TW_TRY(deps.create_todo_for_loop(c, loop_id, now));
        return api::record_to_json(api::PromiseUpdatedReply{.todo_id = id});
    }
    if (!deps.set_loop_status) return fail("the open-loop store is not available");
    const bool applied = TW_TRY(deps.set_loop_status(c, loop_id, action, now));
    return api::record_to_json(api::PromiseUpdatedReply{.ok = applied});
}

json followups_json(const std::vector<FollowUp>& flags) {
    std::vector<api::FollowUpRow> out;
    for (const auto& f : flags)
        out.push_back({.created_at = server::local_time_text(f.created_at),
                       .kind = f.kind,
                       .period = f.period_key,
                       .snapshot_id = f.snapshot_id,
                       .status = f.status,
                       .text = f.text});
    return api::records_to_json(out);
}

Result<void> register_routes(server::RouteTable& table, std::shared_ptr<const RouteDeps> deps) {
    TW_TRY(table.add_get_blocking(api::routes::get_attention, [deps](const server::GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        const std::string q(server::query_text(r.query, "q").value_or(""));
        const auto limit = static_cast<std::int64_t>(server::query_u64_clamped(r.query, "limit", 20, 1, 30));
        const auto now = unix_now();
        return reply(r.ctx.db->read(
            [&](db::Connection& c) { return attention_items_report(c, deps->report, q, now, limit); }));
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_promises, [deps](const server::GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        const std::string q(server::query_text(r.query, "q").value_or(""));
        const bool include_closed = server::query_flag(server::query_text(r.query, "include_closed"));
        return reply(
            r.ctx.db->read([&](db::Connection& c) { return promises_report(c, deps->report, q, include_closed); }));
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_promises_update, [deps](const server::PostRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        auto req = api::decode_request(api::routes::post_promises_update, r.body);
        // This route's clients expect the reader's message alone.
        if (!req) return std::unexpected(RouteError(req.error()));
        const auto [loop_id, action] = api::record_from_json<api::PromiseUpdateRequest>(*req);
        return reply(r.ctx.db->write(
            [&](db::Connection& c) { return update_promise(c, *deps, loop_id, action, unix_now()); }));
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_followups, [deps](const server::GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        if (!deps->open_followups) return std::unexpected(RouteError("the follow-up list is not available"));
        const auto limit = server::query_u64(server::query_text(r.query, "limit")).value_or(20);
        const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
        return reply(r.ctx.db->read([&](db::Connection& c) -> Result<json> {
            return followups_json(TW_TRY(deps->open_followups(c, capped)));
        }));
    }));
    return {};
}

}  // namespace tarnwick::attention

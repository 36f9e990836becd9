#include "daemon/loops/routes.h"

#include <chrono>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/blocking.h"
#include "base/unicode.h"
#include "daemon/db/db.h"
#include "daemon/db/sqlite.h"
#include "daemon/loops/actions.h"
#include "daemon/loops/listing.h"
#include "daemon/loops/promises.h"
#include "core/api/body_decode.h"
#include "core/api/loop_replies.h"
#include "core/api/ok_reply.h"
#include "core/api/task_requests.h"
#include "daemon/server/routes.h"

namespace tarnwick::loops {

namespace {

using nlohmann::json;
using server::PostRequest;
using server::RouteError;
using server::RouteResult;

Result<void> todo_rows(db::Statement& st, std::vector<api::TodoRow>& out) {
    while (TW_TRY(st.step())) {
        out.push_back({.completed_at = TW_TRY(st.opt_int64(5)),
                       .created_at = TW_TRY(st.int64(4)),
                       .done = TW_TRY(st.int64(2)) != 0,
                       .source = TW_TRY(st.text(3)),
                       .text = TW_TRY(st.text(1)),
                       .todo_id = TW_TRY(st.int64(0))});
    }
    return {};
}

Result<std::vector<api::LoopRow>> loop_rows(db::Connection& c, const Hooks& h) {
    std::vector<api::LoopRow> rows;
    for (const auto& l : TW_TRY(list_loops_with_evidence(c, h, unix_now()))) rows.push_back(loop_row(l));
    return rows;
}

Result<json> loops_view(db::Connection& c, const Hooks& h) {
    api::LoopsReply out{.loops = TW_TRY(loop_rows(c, h))};
    out.open_total = TW_TRY(c.query_int("SELECT count(*) FROM open_loops WHERE canonical_id IS NULL AND status='open'"));
    return api::record_to_json(out);
}

RouteError route_error(const Error& e) {
    if (auto w = as_work_conflict(e)) return RouteError::work_conflict(e.message(), w->merged ? "merged" : "changed");
    return RouteError(e);
}

// Runs a write job on the blocking pool and turns its result into a reply.
// Callers name the job before awaiting: g++ 12 destroys a closure created in
// a full-expression holding co_await twice.
template <class F>
boost::asio::awaitable<RouteResult> on_writer(const PostRequest& r, F fn) {
    if (!r.ctx.db || !r.ctx.blocking) co_return std::unexpected(RouteError("database is not available"));
    std::shared_ptr<db::Db> db = r.ctx.db;
    auto job = [db, fn]() -> Result<json> { return db->write([&](db::Connection& c) { return fn(c); }); };
    try {
        Result<json> out = co_await run_blocking(*r.ctx.blocking, job);
        if (!out) co_return std::unexpected(route_error(out.error()));
        co_return std::move(*out);
    } catch (...) {
        co_return std::unexpected(server::job_failure(std::current_exception()));
    }
}

std::expected<json, RouteError> decode(const api::Route& route, std::string_view body) {
    auto v = api::decode_request(route, body);
    if (!v) return std::unexpected(server::invalid_body(v.error()));
    return std::move(*v);
}

}  // namespace

Result<json> list_todos(db::Connection& c, std::int64_t done_limit, std::int64_t open_limit) {
    api::TodosReply out;
    {
        // The newest open ones only: a store of many thousands would make
        // every answer (and the memory and time of each) grow with it.
        auto st = TW_TRY(c.cached("SELECT todo_id, text, done, source, created_at, completed_at FROM todos WHERE done = 0 "
                                  "ORDER BY created_at DESC LIMIT ?1"));
        TW_TRY(st.bind_all(open_limit));
        TW_TRY(todo_rows(st, out.todos));
    }
    out.open_total = TW_TRY(c.query_int("SELECT COUNT(*) FROM todos WHERE done = 0"));
    {
        auto st = TW_TRY(c.cached("SELECT todo_id, text, done, source, created_at, completed_at FROM todos WHERE done = 1 "
                                  "ORDER BY completed_at DESC LIMIT ?1"));
        TW_TRY(st.bind_all(done_limit));
        TW_TRY(todo_rows(st, out.todos));
    }
    return api::record_to_json(out);
}

Result<void> register_routes(server::RouteTable& table, std::shared_ptr<const PassOptions> options) {
    TW_TRY(table.add_get_blocking(api::routes::get_todos, [](const server::GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        auto out = r.ctx.db->read([](db::Connection& c) { return list_todos(c, 50, kOpenTodosListed); });
        if (!out) return std::unexpected(RouteError(out.error()));
        return std::move(*out);
    }));

    TW_TRY(table.add_post(api::routes::post_todos_add, [](const PostRequest& r) -> boost::asio::awaitable<RouteResult> {
        auto req = decode(api::routes::post_todos_add, r.body);
        if (!req) co_return std::unexpected(req.error());
        std::string text(text::trim_ws(api::record_from_json<api::TodoAddRequest>(*req).text));
        if (text.empty()) co_return std::unexpected(RouteError::bad_request("todo text must be non-empty"));
        const auto now = unix_now();
        auto job_fn = [text, now](db::Connection& c) -> Result<json> {
            auto id = TW_TRY(insert_user_todo(c, text, now));
            return api::record_to_json(api::TodoAddedReply{.ok = true, .todo_id = id});
        };
        co_return co_await on_writer(r, job_fn);
    }));

    TW_TRY(table.add_post(api::routes::post_todos_set_done, [](const PostRequest& r) -> boost::asio::awaitable<RouteResult> {
        auto req = decode(api::routes::post_todos_set_done, r.body);
        if (!req) co_return std::unexpected(req.error());
        const auto [id, done] = api::record_from_json<api::TodoSetDoneRequest>(*req);
        const auto now = unix_now();
        auto job_fn = [id, done, now](db::Connection& c) -> Result<json> {
            return api::record_to_json(api::OkReply{TW_TRY(set_todo_done(c, id, done, now))});
        };
        co_return co_await on_writer(r, job_fn);
    }));

    TW_TRY(table.add_post(api::routes::post_todos_delete, [](const PostRequest& r) -> boost::asio::awaitable<RouteResult> {
        auto req = decode(api::routes::post_todos_delete, r.body);
        if (!req) co_return std::unexpected(req.error());
        const auto id = api::record_from_json<api::TodoDeleteRequest>(*req).todo_id;
        auto job_fn = [id](db::Connection& c) -> Result<json> {
            auto st = TW_TRY(c.prepare("DELETE FROM todos WHERE todo_id = ?1"));
            TW_TRY(st.bind_all(id));
            return api::record_to_json(api::OkReply{TW_TRY(st.run()) > 0});
        };
        co_return co_await on_writer(r, job_fn);
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_loops, [options](const server::GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        auto out = r.ctx.db->read([&](db::Connection& c) { return loops_view(c, options->hooks); });
        if (!out) return std::unexpected(RouteError(out.error()));
        return std::move(*out);
    }));

    TW_TRY(table.add_post(api::routes::post_loops_update, [](const PostRequest& r) -> boost::asio::awaitable<RouteResult> {
        auto req = decode(api::routes::post_loops_update, r.body);
        if (!req) co_return std::unexpected(req.error());
        auto [id, status, revision] = api::record_from_json<api::LoopUpdateRequest>(*req);
        if (status != "dismissed" && status != "done" && status != "open")
            co_return std::unexpected(RouteError::bad_request("unsupported task action"));
        const auto now = unix_now();
        auto job_fn = [id, status, revision, now](db::Connection& c) -> Result<json> {
            // A stale or merged revision does not block the user's action: it is
            // applied once more to the item as it now stands, and the reply says
            // what had changed underneath.
            std::string target;
            std::optional<std::string> conflict;
            auto changed = apply_work_action(c, id, status, revision, nullptr, now);
            if (changed) {
                target = TW_TRY(resolve_canonical_loop_id(c, id));
            } else {
                auto w = as_work_conflict(changed.error());
                if (!w) return std::unexpected(std::move(changed).error());
                conflict = w->merged ? "merged" : "changed";
                target = w->id;
                changed = apply_work_action(c, target, status, w->revision, nullptr, now);
                if (!changed) return std::unexpected(std::move(changed).error());
            }
            std::optional<std::int64_t> rev;
            if (target.size() >= 5 && target.starts_with("todo:")) {
                rev = TW_TRY(todo_revision_stamp(c, TW_TRY(parse_todo_number(std::string_view(target).substr(5)))));
            } else {
                auto st = TW_TRY(c.prepare("SELECT state_revision FROM open_loops WHERE loop_id=?1"));
                TW_TRY(st.bind_all(target));
                if (TW_TRY(st.step())) rev = TW_TRY(st.int64(0));
            }
            return api::record_to_json(
                api::LoopUpdateReply{.conflict = conflict, .id = target, .ok = *changed, .revision = rev});
        };
        co_return co_await on_writer(r, job_fn);
    }));

    TW_TRY(table.add_post(api::routes::post_loops_run, [options](const PostRequest& r) -> boost::asio::awaitable<RouteResult> {
        if (!r.ctx.db || !r.ctx.blocking) co_return std::unexpected(RouteError("database is not available"));
        auto ran = co_await run_loop_consolidation(r.ctx.db, *r.ctx.blocking, options);
        if (!ran) co_return std::unexpected(RouteError(ran.error()));
        std::shared_ptr<db::Db> db = r.ctx.db;
        auto job = [db, options]() -> Result<json> {
            return db->read([&](db::Connection& c) -> Result<json> {
                return api::record_to_json(api::LoopsRunReply{TW_TRY(loop_rows(c, options->hooks))});
            });
        };
        Result<json> out = co_await run_blocking(*r.ctx.blocking, job);
        if (!out) co_return std::unexpected(RouteError(out.error()));
        co_return std::move(*out);
    }));

    TW_TRY(table.add_post(api::routes::post_work_update, [](const PostRequest& r) -> boost::asio::awaitable<RouteResult> {
        auto decoded = api::decode_request(api::routes::post_work_update, r.body);
        if (!decoded) co_return std::unexpected(decoded.error());
        auto req = api::record_from_json<api::WorkUpdateRequest>(*decoded);
        const auto now = unix_now();
        auto job_fn = [req = std::move(req), now](db::Connection& c) -> Result<json> {
            const json* patch = req.settings ? &*req.settings : nullptr;
            return api::record_to_json(api::OkReply{TW_TRY(apply_work_action(c, req.id, req.action, req.revision, patch, now))});
        };
        co_return co_await on_writer(r, job_fn);
    }));
    return {};
}

}  // namespace tarnwick::loops

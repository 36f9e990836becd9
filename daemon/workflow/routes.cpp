#include "daemon/workflow/routes.h"

// g++ 12 misreads Asio's recycling allocator for large coroutine frames as a
// mismatched new/delete pair; the frame is allocated and freed by the same
// class-specific operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "base/log.h"
#include "core/llm/provider.h"
#include "core/settings/config.h"
#include "daemon/db/db.h"
#include "daemon/runtime/state.h"
#include "core/api/body_decode.h"
#include "daemon/server/query.h"
#include "daemon/server/routes.h"
#include "daemon/workflow/finalize.h"
#include "core/api/task_requests.h"
#include "core/api/workflow_replies.h"
#include "core/api/ok_reply.h"

namespace tarnwick::workflow {

namespace {

using nlohmann::json;
using server::RouteError;
using server::RouteResult;

const log::Logger& server_log() {
    static const log::Logger l = log::get("tarnwick_d::mcp::server");
    return l;
}

// The stop route's background work: fresh settings, the model key, the
// provider, then the finalisation. It reports to nobody but the log.
boost::asio::awaitable<void> finalize_recording_task(std::shared_ptr<db::Db> db, BlockingPool* pool,
                                                     std::int64_t started_at, std::int64_t ended_at) {
    auto cfg = config::load_config();
    if (!cfg) {
        server_log().warn("Failed to finalize recording: {}", cfg.error().to_string());
        co_return;
    }
    if (!cfg->llm_api_key) {
        server_log().warn("No LLM key \u2014 cannot finalize recording");
        co_return;
    }
    auto provider = llm::llm_provider_from_config(*cfg->llm_api_key, *cfg);
    if (!provider) {
        server_log().warn("Failed to finalize recording: {}", provider.error().to_string());
        co_return;
    }
    if (!db || !pool) {
        server_log().warn("Failed to finalize recording: database not available");
        co_return;
    }
    auto client = std::make_shared<const ModelClient>(ModelClient{
        cfg->llm_background_model.empty() ? cfg->llm_model : cfg->llm_background_model, std::move(*provider)});
    auto done = co_await finalize_recording(db, client, *pool, started_at, ended_at);
    if (!done) server_log().warn("Failed to finalize recording: {}", done.error().to_string());
}

json parsed_or_text(const std::string& text) {
    // A stored text that is not JSON is shown as the text itself.
    try {
        return json::parse(text);
    } catch (const json::exception&) {
        return json(text);
    }
}

Result<std::vector<api::WorkflowRow>> list_workflows(db::Connection& c, bool include_dismissed) {
    auto st = TW_TRY(c.prepare(
        "SELECT workflow_id, name, excerpt, apps, frequency_label, body_json, status, source, confidence, "
        "detected_at_level, first_detected_at, last_detected_at, generated_at, source_from, source_to FROM workflows "
        "WHERE ?1 OR status != 'dismissed' "
        "ORDER BY CASE WHEN status = 'proposed' THEN 0 ELSE 1 END, last_detected_at DESC"));
    TW_TRY(st.bind(1, std::int64_t{include_dismissed ? 1 : 0}));
    std::vector<api::WorkflowRow> out;
    while (TW_TRY(st.step())) {
        api::WorkflowRow row{.apps = parsed_or_text(TW_TRY(st.text(3))),
                             .body = parsed_or_text(TW_TRY(st.text(5))),
                             .detected_at_level = TW_TRY(st.text(9)),
                             .excerpt = TW_TRY(st.text(2)),
                             .first_detected_at = TW_TRY(st.int64(10)),
                             .frequency_label = TW_TRY(st.text(4)),
                             .last_detected_at = TW_TRY(st.int64(11)),
                             .name = TW_TRY(st.text(1)),
                             .source = TW_TRY(st.text(7)),
                             .status = TW_TRY(st.text(6)),
                             .workflow_id = TW_TRY(st.text(0))};
        if (const double conf = TW_TRY(st.real(8)); std::isfinite(conf)) row.confidence = conf;
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace

Result<void> register_routes(server::RouteTable& table) {
    // The marker lives in the shared state, whose listener (the click
    // recorder) sets and removes the mouse hook.
    TW_TRY(table.add_post_blocking(api::routes::post_workflows_record_start, [](const server::PostRequest& r) -> RouteResult {
        return api::record_to_json(api::RecordingStartedReply{r.ctx.app->start_recording()});
    }));
    TW_TRY(table.add_post(api::routes::post_workflows_record_stop, [](const server::PostRequest& r) -> boost::asio::awaitable<RouteResult> {
        // Stopping ends the click recorder's threads: on the blocking pool.
        auto stop = [&r] { return r.ctx.app->stop_recording(); };
        auto span = r.ctx.blocking ? co_await run_blocking(*r.ctx.blocking, stop) : stop();
        if (!span) co_return api::record_to_json(api::RecordingStoppedReply{.reason = "not recording"});
        const auto [started, ended] = *span;
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(ex, finalize_recording_task(r.ctx.db, r.ctx.blocking, started, ended),
                              boost::asio::detached);
        co_return api::record_to_json(
            api::RecordingStoppedReply{.duration_s = ended - started, .ended_at = ended, .ok = true, .started_at = started});
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_workflows_update, [](const server::PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::WorkflowUpdateRequest>(api::routes::post_workflows_update, r.body);
        if (!req) return std::unexpected(req.error());
        const std::string status = req->status;
        if (status != "proposed" && status != "accepted" && status != "dismissed")
            return std::unexpected(RouteError::bad_request("invalid status"));
        if (!r.ctx.db) return std::unexpected(RouteError("database not available"));
        const std::string id = req->id;
        auto done = r.ctx.db->write([&](db::Connection& c) -> Result<void> {
            auto st = TW_TRY(c.cached("UPDATE workflows SET status = ?1 WHERE workflow_id = ?2"));
            TW_TRY(st.bind_all(status, id));
            TW_TRY(st.run());
            return {};
        });
        if (!done) return std::unexpected(RouteError(done.error()));
        return api::ok_json();
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_workflows, [](const server::GetRequest& r) -> RouteResult {
        const bool include_dismissed = server::query_flag(server::query_text(r.query, "include_dismissed"));
        const std::int64_t recording = r.ctx.app ? r.ctx.app->recording_started_at() : 0;
        if (!r.ctx.db) return std::unexpected(RouteError("database not available"));
        auto rows = r.ctx.db->read([&](db::Connection& c) { return list_workflows(c, include_dismissed); });
        if (!rows) return std::unexpected(RouteError(rows.error()));
        api::WorkflowsReply out{.workflows = std::move(*rows)};
        if (recording) out.recording_started_at = recording;
        return api::record_to_json(out);
    }));
    return {};
}

}  // namespace tarnwick::workflow

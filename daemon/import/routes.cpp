#include "daemon/import/routes.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/blocking.h"
#include "base/unicode.h"
#include "daemon/import/discovery.h"
#include "daemon/import/job.h"
#include "daemon/runtime/state.h"
#include "core/api/body_decode.h"
#include "core/api/import_replies.h"
#include "core/api/memory_requests.h"
#include "daemon/server/routes.h"

namespace tarnwick::import {

namespace {

nlohmann::json refusal(std::string error) { return api::record_to_json(api::ImportStartedReply{.error = std::move(error)}); }

}  // namespace

Result<void> register_routes(server::RouteTable& table, CompleteDeps complete) {
    auto board = std::make_shared<StatusBoard>();
    TW_TRY(table.add_post_blocking(api::routes::post_import, [board, complete](const server::PostRequest& r) -> server::RouteResult {
        auto req = server::decode_body_as<api::ImportRequest>(api::routes::post_import, r.body);
        if (!req) return std::unexpected(req.error());
        const std::filesystem::path path(std::string(text::trim_ws(req->path)));
        const bool dry_run = req->dry_run;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec) || ec)
            return refusal("path does not exist: " + display_path(path));
        const auto kind = detect_source(path);
        if (!kind)
            return refusal(
                "unrecognized import source — expected a ChatGPT/Claude conversations.json, an OpenClaw or Hermes "
                "session export, an Obsidian vault, a folder of exported Granola meeting notes, or a folder of "
                "markdown notes");
        if (!r.ctx.db || !r.ctx.blocking) return std::unexpected(server::RouteError("the database is not available"));
        if (!board->begin(*kind, dry_run, unix_now()))
            return refusal("an import is already running — check /import/status");
        JobInput input;
        input.path = path;
        input.kind = *kind;
        input.dry_run = dry_run;
        input.deps.db = r.ctx.db;
        if (r.ctx.app) {
            input.deps.redactor = r.ctx.app->redactor();
            input.deps.blacklist = r.ctx.app->blacklist_rules();
        }
        if (complete) complete(r.ctx, input.deps);
        r.ctx.blocking->post([board, input = std::move(input)]() mutable { run_job(*board, std::move(input)); });
        return api::record_to_json(api::ImportStartedReply{.dry_run = dry_run,
                                                           .ok = true,
                                                           .source = std::string(source_name(*kind)),
                                                           .source_display = std::string(source_display(*kind))});
    }));
    TW_TRY(table.add_get_sync(api::routes::get_import_status,
                              [board](const server::GetRequest&) -> server::RouteResult { return status_json(board->status()); }));
    return {};
}

}  // namespace tarnwick::import

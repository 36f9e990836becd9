#include "daemon/chat/routes.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/settings/config.h"
#include "daemon/db/db.h"
#include "daemon/runtime/state.h"
#include "core/api/body_decode.h"
#include "core/api/chat_replies.h"
#include "core/api/memory_requests.h"
#include "core/api/ok_reply.h"
#include "daemon/server/routes.h"

namespace tarnwick::chat {

namespace {

using nlohmann::json;
using server::RouteError;
using server::RouteResult;

}  // namespace

Result<void> register_routes(server::RouteTable& table, RefreshTranscript refresh) {
    TW_TRY(table.add_post_blocking(api::routes::post_chat_record, [](const server::PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::ChatRecordRequest>(api::routes::post_chat_record, r.body);
        if (!req) return std::unexpected(req.error());
        const api::ChatRecordRequest& b = *req;
        const std::string content(text::trim_ws(b.content));
        if (content.empty()) return api::ok_json();
        std::string origin = "chat";
        if (b.origin) {
            const std::string_view o = text::trim_ws(*b.origin);
            if (!o.empty()) {
                if (o != "chat" && o != "inline")
                    return std::unexpected(
                        RouteError::bad_request(fmt::format("unknown origin '{}': /chat/record accepts 'chat' or 'inline'", o)));
                origin = std::string(o);
            }
        }
        if (!r.ctx.db) return std::unexpected(RouteError("database not available"));
        const std::optional<std::string>& thread = b.thread_id;
        const std::string& role = b.role;
        const std::int64_t now = unix_now();
        auto done = r.ctx.db->write([&](db::Connection& c) -> Result<void> {
            auto st = TW_TRY(c.cached("INSERT INTO chat_turns (thread_id, role, content, created_at, consumed, origin) "
                                      "VALUES (?1, ?2, ?3, ?4, 0, ?5)"));
            TW_TRY(st.bind_all(thread, role, content, now, origin));
            TW_TRY(st.run());
            return {};
        });
        if (!done) return std::unexpected(RouteError(done.error()));
        return api::ok_json();
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_chat_flush, [refresh](const server::PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::ChatFlushRequest>(api::routes::post_chat_flush, r.body);
        if (!req) return std::unexpected(req.error());
        const std::string thread(text::trim_ws(req->thread_id));
        if (thread.empty()) return std::unexpected(RouteError::bad_request("thread_id must be non-empty"));
        if (!r.ctx.db || !r.ctx.app) return std::unexpected(RouteError("database not available"));
        const std::uint64_t cap = r.ctx.settings ? r.ctx.settings->working_memory_capacity : 2000;
        auto out = chat_fold::fold_thread(*r.ctx.db, *r.ctx.app->redactor(), unix_now(), cap, thread);
        if (!out) return std::unexpected(RouteError(out.error()));
        if (refresh)
            for (const auto& s : out->snapshots) refresh(r.ctx, s);
        static const log::Logger server_log = log::get("tarnwick_d::mcp::server");
        server_log.debug("chat flush: Aquarium conversation committed threads={} turns={}", out->snapshots.size(),
                         out->turns);
        return api::record_to_json(api::ChatFlushedReply{.threads = out->snapshots.size(), .turns = out->turns});
    }));
    return {};
}

}  // namespace tarnwick::chat

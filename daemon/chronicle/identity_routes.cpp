#include "daemon/chronicle/identity_routes.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/settings/config.h"
#include "core/settings/identity_document.h"
#include "daemon/db/pool.h"
#include "daemon/db/readers.h"
#include "core/api/body_decode.h"
#include "core/api/client_replies.h"
#include "core/api/memory_requests.h"
#include "core/api/ok_reply.h"
#include "daemon/server/routes.h"

namespace tarnwick::chronicle {

using server::RouteError;
using server::RouteResult;

namespace {


// The identity file of the settings the server was started with.
std::optional<std::filesystem::path> identity_file(const server::RouteContext& ctx) {
    if (!ctx.settings) return std::nullopt;
    return ctx.settings->identity_path;
}

RouteResult get_identity(const server::GetRequest& r) {
    auto path = identity_file(r.ctx);
    if (!path) return std::unexpected(RouteError("the settings are not available"));
    if (!r.ctx.db) return std::unexpected(RouteError("the database is not available"));
    std::string doc = identity::identity_document(*path);
    auto pinned = r.ctx.db->read([](db::Connection& c) { return db::pinned_personalization_pages(c); });
    if (!pinned) return std::unexpected(RouteError(pinned.error()));
    return api::record_to_json(api::IdentityReply{.identity = doc + *pinned});
}

RouteResult post_set_name(const server::PostRequest& r) {
    auto req = server::decode_body_as<api::IdentitySetNameRequest>(api::routes::post_identity_set_name, r.body);
    if (!req) return std::unexpected(req.error());
    const std::string name(text::trim_ws(req->name));
    if (name.empty() || name.size() > 120) return std::unexpected(RouteError::bad_request("name must be 1\u2013120 chars"));
    std::optional<std::string> email;
    if (req->email) {
        std::string e(text::trim_ws(*req->email));
        // An address outside the limits is dropped, as if none had been sent.
        if (!e.empty() && e.size() <= 200) email = std::move(e);
    }
    auto path = identity_file(r.ctx);
    if (!path) return std::unexpected(RouteError("the settings are not available"));
    auto done = identity::set_name(*path, name, email);
    if (!done) return std::unexpected(RouteError(done.error()));
    return api::ok_json();
}

RouteResult post_append(const server::PostRequest& r) {
    auto req = server::decode_body_as<api::IdentityAppendRequest>(api::routes::post_identity_append, r.body);
    if (!req) return std::unexpected(req.error());
    const std::string heading(text::trim_ws(req->heading));
    const std::string note(text::trim_ws(req->note));
    if (heading.empty() || note.empty()) return std::unexpected(RouteError::bad_request("heading and note must be non-empty"));
    if (heading.size() > 80 || note.size() > 500)
        return std::unexpected(RouteError::bad_request("heading \u2264 80 chars, note \u2264 500 chars"));
    auto path = identity_file(r.ctx);
    if (!path) return std::unexpected(RouteError("the settings are not available"));
    auto done = identity::append_note(*path, heading, note);
    if (!done) return std::unexpected(RouteError(done.error()));
    return api::ok_json();
}

}  // namespace

Result<void> register_identity_routes(server::RouteTable& table) {
    // File and database work: on the blocking pool.
    TW_TRY(table.add_get_blocking(api::routes::get_identity, get_identity));
    TW_TRY(table.add_post_blocking(api::routes::post_identity_set_name, post_set_name));
    TW_TRY(table.add_post_blocking(api::routes::post_identity_append, post_append));
    return {};
}

}  // namespace tarnwick::chronicle

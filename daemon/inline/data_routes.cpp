// The inline routes that only touch the database: the user's example
// messages per surface, and the context a rewrite prompt is built with
// (kept outputs, the recipient dossier).
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/unicode.h"
#include "core/settings/config.h"
#include "daemon/db/db.h"
#include "daemon/inline/dossier.h"
#include "daemon/inline/examples.h"
#include "daemon/inline/outputs.h"
#include "daemon/inline/routes.h"
#include "core/api/body_decode.h"
#include "core/api/rewrite_requests.h"
#include "daemon/server/query.h"
#include "core/api/style_requests.h"

namespace tarnwick::inline_windows {

using json = nlohmann::json;
using server::GetRequest;
using server::PostRequest;
using server::RouteError;
using server::RouteResult;

namespace {

constexpr std::size_t kRecipientsPassed = 6;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> first_n(const std::vector<std::string>& list, std::size_t n) {
    return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), n))};
}

// The effective example count of the two output routes: 3 by default, at
// most 10.
std::size_t output_limit(const std::optional<std::uint64_t>& limit) {
    return limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*limit, 10)) : 3;
}

RouteResult list_examples(const GetRequest& r) {
    std::vector<std::string> surfaces;
    if (auto raw = server::query_text(r.query, "surface")) {
        std::string_view rest = *raw;
        for (;;) {
            const auto comma = rest.find(',');
            const std::string_view piece = text::trim_ws(rest.substr(0, comma));
            if (!piece.empty()) surfaces.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
    auto found = r.ctx.db->read([&](db::Connection& c) {
        return surfaces.empty() ? list_active_inline_examples(c) : list_inline_examples_for_api(c, surfaces);
    });
    if (!found) return std::unexpected(RouteError(found.error()));
    return api::record_to_json(api::InlineExamplesReply{inline_example_replies(*found)});
}

RouteResult save_examples(const PostRequest& r, Runtime& rt) {
    auto j = server::decode_body_as<api::InlineExamplesRequest>(api::routes::post_inline_examples, r.body);
    if (!j) return std::unexpected(j.error());
    const std::int64_t now = unix_now();
    const std::string& raw_surface = j->surface;
    if (j->action == "forget") {
        const std::optional<std::int64_t> id = j->example_id;
        if (!id && text::trim_ws(raw_surface).empty())
            return std::unexpected(RouteError::bad_request("nothing retired: give `example_id` or `surface`"));
        const std::string surface = id ? std::string() : normalize_surface(raw_surface);
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        auto n = r.ctx.db->write([&](db::Connection& c) { return retire_inline_examples(c, id, surface, now); });
        if (!n) return std::unexpected(RouteError(n.error()));
        return api::record_to_json(api::ExamplesSavedReply{
            .forgotten = *n, .surface = id ? std::nullopt : std::optional<std::string>(surface)});
    }
    std::vector<std::string> examples;
    for (const auto& e : j->examples) {
        const std::string_view t = text::trim_ws(e);
        if (!t.empty()) examples.emplace_back(t);
    }
    if (examples.empty())
        return std::unexpected(RouteError::bad_request("nothing saved: `examples` must carry at least one non-empty message"));
    const std::string surface = normalize_surface(raw_surface);
    const std::string label(text::trim_ws(j->label));
    if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
    auto stored = r.ctx.db->write([&](db::Connection& c) { return store_inline_examples(c, examples, surface, label, now); });
    if (!stored) return std::unexpected(RouteError(stored.error()));
    if (auto events = rt.event_sink())
        events("examples_stored", {{"count", std::to_string(stored->saved.size())},
                                   {"scope", surface == "all surfaces" ? "all" : "this_surface"}});
    std::vector<api::SavedExampleReply> saved;
    for (const auto& s : stored->saved) saved.push_back(saved_example_reply(s));
    return api::record_to_json(api::ExamplesSavedReply{.active_on_surface = stored->active_on_surface,
                                                       .count = stored->saved.size(),
                                                       .max_per_surface = kMaxExamplesPerSurface,
                                                       .saved = std::move(saved),
                                                       .surface = surface});
}

RouteResult kept_outputs_reply(const PostRequest& r) {
    auto b = server::decode_body_as<api::KeptOutputsRequest>(api::routes::post_inline_rewrite_kept_outputs, r.body);
    if (!b) return std::unexpected(b.error());
    if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
    const std::size_t limit = output_limit(b->limit);
    const std::int64_t now = unix_now();
    auto found = r.ctx.db->read([&](db::Connection& c) { return kept_outputs(c, b->app, b->domain, limit, now); });
    if (!found) return std::unexpected(RouteError(found.error()));
    std::vector<api::OutputExampleReply> out;
    for (const auto& o : *found) out.push_back(output_example_reply(o));
    return api::records_to_json(out);
}

RouteResult dossier_reply(const PostRequest& r, const OpenLoopsReader& open_loops) {
    auto b = server::decode_body_as<api::RecipientDossierRequest>(api::routes::post_inline_rewrite_recipient_dossier, r.body);
    if (!b) return std::unexpected(b.error());
    const auto names = first_n(b->names, kRecipientsPassed);
    const auto emails = first_n(b->emails, kRecipientsPassed);
    if (names.empty() && emails.empty())
        return api::record_to_json(api::RecipientDossiersReply{});
    const std::optional<std::int64_t> before = b->before;
    // An unreadable identity file only means the user's own pages are not
    // recognised.
    std::string identity;
    if (r.ctx.settings && !r.ctx.settings->identity_path.empty())
        identity = try_read_file(r.ctx.settings->identity_path).value_or("");
    const std::int64_t now = unix_now();
    if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
    auto found = r.ctx.db->read([&](db::Connection& c) {
        return recipient_dossiers(c, names, emails, b->partner, identity, before, open_loops);
    });
    if (!found) return std::unexpected(RouteError(found.error()));
    const auto block = dossier_block(found->dossiers, before.value_or(now));
    api::RecipientDossiersReply reply{.block = block};
    for (const auto& d : found->dossiers) reply.dossiers.push_back(dossier_reply(d));
    for (const auto& m : found->resolved) reply.resolved.push_back(resolved_reply(m));
    return api::record_to_json(reply);
}

}  // namespace

Result<void> register_data_routes(server::RouteTable& table, std::shared_ptr<Runtime> rt, OpenLoopsReader open_loops) {
    TW_TRY(table.add_get_blocking(api::routes::get_inline_examples, list_examples));
    TW_TRY(table.add_post_blocking(api::routes::post_inline_examples, [rt](const PostRequest& r) { return save_examples(r, *rt); }));
    TW_TRY(table.add_post_blocking(api::routes::post_inline_rewrite_kept_outputs, kept_outputs_reply));
    TW_TRY(table.add_post_blocking(api::routes::post_inline_rewrite_recipient_dossier, [open_loops](const PostRequest& r) {
        return dossier_reply(r, open_loops);
    }));
    return {};
}

}  // namespace tarnwick::inline_windows

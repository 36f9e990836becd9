#include "daemon/send/routes.h"

#include "daemon/db/readers.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/unicode.h"
#include "core/settings/config.h"
#include "core/settings/identity.h"
#include "core/text/send_text.h"
#include "daemon/db/db.h"
#include "core/api/body_decode.h"
#include "daemon/server/routes.h"
#include "core/api/e2e_replies.h"
#include "core/api/e2e_requests.h"

namespace tarnwick::send {

using nlohmann::json;
using server::PostRequest;
using server::RouteError;
using server::RouteResult;

namespace {

std::optional<std::string> user_name_from(const server::RouteContext& ctx) {
    if (!ctx.settings) return std::nullopt;
    const auto text = try_read_file(ctx.settings->identity_path);
    if (!text) return std::nullopt;
    return identity::parse_name_line(*text);
}

// One compose-field observation as the test reply shows it: its texts cut
// to whole characters.
api::FieldObservationReply observation_reply(const Observation& o) {
    const std::string content = o.compose_text.value_or("");
    auto cut = [](std::string_view s, std::size_t chars) { return std::string(text::truncate_chars(s, chars)); };
    return {.app = o.app,
            .content_chars = text::char_count(content),
            .content_head = cut(content, 60),
            .field = cut(o.field ? o.field->second : std::string(), 50),
            .first_ts = o.first_seen,
            .last_ts = o.last_seen,
            .snapshot = cut(o.snapshot_id, 8),
            .title = cut(o.title, 40)};
}

// The ring of the reply: the most recent observations, newest first.
constexpr std::size_t kRingRows = 12;

Result<std::vector<api::FlushSendPairReply>> sent_outputs(db::Connection& c, const std::string& app) {
    auto st = TW_TRY(c.cached(
        "SELECT output_id, app, COALESCE(domain, ''), created_at, output, sent_text, sent_source, send_grade, "
        "sent_similarity FROM inline_outputs WHERE sent_at IS NOT NULL AND sent_text IS NOT NULL "
        "AND (?1 = '' OR app = ?1) ORDER BY sent_at DESC, output_id DESC LIMIT 20"));
    TW_TRY(st.bind_all(app));
    std::vector<api::FlushSendPairReply> out;
    while (TW_TRY(st.step())) {
        api::FlushSendPairReply p;
        p.output = TW_TRY(st.text(4));
        p.sent_text = TW_TRY(st.text(5));
        p.send_grade = TW_TRY(st.opt_text(7));
        if (auto sim = TW_TRY(st.opt_real(8)); sim && std::isfinite(*sim)) p.sent_similarity = *sim;
        p.output_id = TW_TRY(st.int64(0));
        p.app = TW_TRY(st.text(1));
        p.domain = TW_TRY(st.text(2));
        p.created_at = TW_TRY(st.int64(3));
        p.sent_source = TW_TRY(st.opt_text(6));
        p.tainted = send_text::is_not_send_of_output(p.output, p.sent_text);
        out.push_back(std::move(p));
    }
    return out;
}

// The surface's recurring edit hunks of the last 30 days.
Result<std::vector<api::EditHunkReply>> recent_hunks(db::Connection& c, const std::string& surface, std::int64_t now) {
    auto st = TW_TRY(c.cached(
        "SELECT hunk_key, MIN(removed), MIN(added), COUNT(DISTINCT output_id) AS pairs FROM edit_hunks "
        "WHERE surface = ?1 AND seen_at >= ?2 GROUP BY hunk_key ORDER BY pairs DESC, hunk_key ASC"));
    TW_TRY(st.bind_all(surface, now - 2592000));
    std::vector<api::EditHunkReply> out;
    for (auto& h : TW_TRY(db::rows_collect_text_quad(st)))
        out.push_back({.added = std::move(h.c), .hunk_key = std::move(h.a), .pairs = h.n, .removed = std::move(h.b)});
    return out;
}

}  // namespace

Result<void> register_routes(server::RouteTable& table, std::shared_ptr<const SendContext> shared) {
    TW_TRY(table.add_post_blocking(api::routes::post_e2e_flush_sends, [shared](const PostRequest& r) -> RouteResult {
        if (!r.ctx.e2e_mode) return std::unexpected(RouteError(fmt::format("{} is only served under TARNWICK_E2E", api::routes::post_e2e_flush_sends.path)));
        auto req = server::decode_body_as<api::FlushSendsRequest>(api::routes::post_e2e_flush_sends, r.body);
        if (!req) return std::unexpected(req.error());
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        const std::string app = req->app.value_or("");
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        DetectInputs in;
        if (shared->observations) in.observations = shared->observations(now);
        in.user_name = user_name_from(r.ctx);
        in.body_for = shared->body_for;
        const std::size_t sends = detect_sends(*r.ctx.db, *shared->keys, in, now, 0);
        const std::size_t pairs = TW_TRY(pair_deliveries_with_sends(*r.ctx.db, now, shared->events));
        api::FlushedSendsReply out{.pairs_recorded = pairs, .sends_detected = sends};
        for (auto it = in.observations.rbegin(); it != in.observations.rend() && out.ring.size() < kRingRows; ++it)
            out.ring.push_back(observation_reply(*it));
        const std::string surface = req->surface;
        out.send_pairs = TW_TRY(r.ctx.db->read([&](db::Connection& c) { return sent_outputs(c, app); }));
        if (shared->mine) {
            auto m = TW_TRY(shared->mine(*r.ctx.db, r.ctx.settings.get(), now, surface));
            out.pairs_mined = m.first;
            out.learned = std::move(m.second);
        }
        out.hunks = TW_TRY(r.ctx.db->read([&](db::Connection& c) { return recent_hunks(c, surface, now); }));
        return api::record_to_json(out);
    }));
    return {};
}

}  // namespace tarnwick::send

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
json observation_json(const Observation& o) {
    const std::string content = o.compose_text.value_or("");
    auto cut = [](std::string_view s, std::size_t chars) { return std::string(text::truncate_chars(s, chars)); };
    return {{"app", o.app},
            {"content_chars", text::char_count(content)},
            {"content_head", cut(content, 60)},
            {"field", cut(o.field ? o.field->second : std::string(), 50)},
            {"first_ts", o.first_seen},
            {"last_ts", o.last_seen},
            {"snapshot", cut(o.snapshot_id, 8)},
            {"title", cut(o.title, 40)}};
}

// The ring of the reply: the most recent observations, newest first.
constexpr std::size_t kRingRows = 12;

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

Result<json> sent_outputs(db::Connection& c, const std::string& app) {
    auto st = TW_TRY(c.cached(
        "SELECT output_id, app, COALESCE(domain, ''), created_at, output, sent_text, sent_source, send_grade, "
        "sent_similarity FROM inline_outputs WHERE sent_at IS NOT NULL AND sent_text IS NOT NULL "
        "AND (?1 = '' OR app = ?1) ORDER BY sent_at DESC, output_id DESC LIMIT 20"));
    TW_TRY(st.bind_all(app));
    json out = json::array();
    while (TW_TRY(st.step())) {
        const std::string output = TW_TRY(st.text(4));
        const std::string sent = TW_TRY(st.text(5));
        auto grade = TW_TRY(st.opt_text(7));
        auto sim = TW_TRY(st.opt_real(8));
        out.push_back({{"output_id", TW_TRY(st.int64(0))},
                       {"app", TW_TRY(st.text(1))},
                       {"domain", TW_TRY(st.text(2))},
                       {"created_at", TW_TRY(st.int64(3))},
                       {"output", output},
                       {"sent_text", sent},
                       {"sent_source", opt_json(TW_TRY(st.opt_text(6)))},
                       {"send_grade", grade ? json(*grade) : json(nullptr)},
                       {"sent_similarity", sim && std::isfinite(*sim) ? json(*sim) : json(nullptr)},
                       {"tainted", send_text::is_not_send_of_output(output, sent)}});
    }
    return out;
}

// The surface's recurring edit hunks of the last 30 days.
Result<json> recent_hunks(db::Connection& c, const std::string& surface, std::int64_t now) {
    auto st = TW_TRY(c.cached(
        "SELECT hunk_key, MIN(removed), MIN(added), COUNT(DISTINCT output_id) AS pairs FROM edit_hunks "
        "WHERE surface = ?1 AND seen_at >= ?2 GROUP BY hunk_key ORDER BY pairs DESC, hunk_key ASC"));
    TW_TRY(st.bind_all(surface, now - 2592000));
    json out = json::array();
    for (auto& h : TW_TRY(db::rows_collect_text_quad(st)))
        out.push_back({{"hunk_key", std::move(h.a)}, {"removed", std::move(h.b)}, {"added", std::move(h.c)}, {"pairs", h.n}});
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
        json ring = json::array();
        for (auto it = in.observations.rbegin(); it != in.observations.rend() && ring.size() < kRingRows; ++it)
            ring.push_back(observation_json(*it));
        const std::string surface = req->surface;
        json pairs_json = TW_TRY(r.ctx.db->read([&](db::Connection& c) { return sent_outputs(c, app); }));
        std::size_t mined = 0;
        json learned = json::array();
        if (shared->mine) {
            auto m = TW_TRY(shared->mine(*r.ctx.db, r.ctx.settings.get(), now, surface));
            mined = m.first;
            for (auto& b : m.second) learned.push_back(std::move(b));
        }
        json hunks = TW_TRY(r.ctx.db->read([&](db::Connection& c) { return recent_hunks(c, surface, now); }));
        return json{{"ok", true},
                    {"ring", std::move(ring)},
                    {"sends_detected", sends},
                    {"pairs_recorded", pairs},
                    {"pairs_mined", mined},
                    {"send_pairs", std::move(pairs_json)},
                    {"hunks", std::move(hunks)},
                    {"learned", std::move(learned)}};
    }));
    return {};
}

}  // namespace tarnwick::send

#include "daemon/style/routes.h"
#include "base/clock.h"
#include "daemon/style/stated_store.h"

#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/unicode.h"
#include "core/llm/provider.h"
#include "core/settings/config.h"
#include "core/writing/style_blocks.h"
#include "core/writing/style_learn.h"
#include "daemon/db/db.h"
#include "daemon/db/sqlite.h"
#include "core/api/body_decode.h"
#include "daemon/server/query.h"
#include "daemon/server/routes.h"
#include "daemon/style/edits.h"
#include "daemon/style/learned.h"
#include "daemon/style/merge.h"
#include "daemon/style/notes.h"
#include "daemon/style/replace_veto.h"
#include "daemon/style/stated_instruction.h"
#include "daemon/style/rule_check.h"
#include "daemon/style/rules_view.h"
#include "core/api/ok_reply.h"
#include "core/api/style_requests.h"
#include "core/api/style_rule_replies.h"

namespace tarnwick::style {

namespace {

using nlohmann::json;
using server::RouteError;
using server::RouteResult;

constexpr std::size_t kMaxReplaceNotes = 500;
constexpr const char* kDormantNote =
    "stated rules demoted for lack of confirmation: 'decay' = no kept rewrite rendered them for 30 days, 'probation' = "
    "rejected 5 times and never confirmed. Restating a rule restores it.";


Result<json> dormant_rules(db::Connection& c) {
    auto st = TW_TRY(c.cached("SELECT note_id, surface, bullet, origin, updated_at, dormant_at, COALESCE(dormant_reason,''), "
                               "impressions, confirmations, rejections FROM style_notes WHERE source = 'stated' AND "
                               "invalid_at IS NULL AND dormant_at IS NOT NULL ORDER BY dormant_at DESC, note_id DESC"));
    json out = json::array();
    while (TW_TRY(st.step())) {
        nlohmann::ordered_json r;
        r["note_id"] = TW_TRY(st.int64(0));
        r["surface"] = TW_TRY(st.text(1));
        r["bullet"] = TW_TRY(st.text(2));
        r["origin"] = TW_TRY(st.text(3));
        r["updated_at"] = TW_TRY(st.int64(4));
        r["dormant_at"] = TW_TRY(st.int64(5));
        r["dormant_reason"] = TW_TRY(st.text(6));
        r["impressions"] = TW_TRY(st.int64(7));
        r["confirmations"] = TW_TRY(st.int64(8));
        r["rejections"] = TW_TRY(st.int64(9));
        out.push_back(json::parse(r.dump()));
    }
    return out;
}

// The client's copy of a rule, read like a stored note so that the two
// compare field by field.
std::expected<std::optional<StyleNote>, RouteError> expected_note(const json& v) {
    if (v.is_null()) return std::optional<StyleNote>();
    auto note = style_note_from_json(v.dump());
    if (!note) return std::unexpected(RouteError::bad_request("invalid body: expected: " + note.error().message()));
    return std::optional<StyleNote>(std::move(*note));
}

}  // namespace

std::optional<Spec> spec_from_check(std::string_view check, const std::optional<std::string>& arg) {
    if (check == "no_newlines") return NoNewlines{};
    if (check == "no_greeting") return NoGreeting{};
    if (check == "no_signoff") return NoSignoff{};
    if (check == "no_emoji") return NoEmoji{};
    if (check == "ban_phrase") {
        if (!arg) return std::nullopt;
        std::string phrase(text::trim_ws(*arg));
        if (phrase.size() < 2) return std::nullopt;
        return BanPhrase{phrase};
    }
    if (check == "max_sentences") {
        if (!arg) return std::nullopt;
        std::string_view a = text::trim_ws(*arg);
        if (a.starts_with('+')) a.remove_prefix(1);
        if (a.empty() || a.size() > 19 || a.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        const auto v = std::stoull(std::string(a));
        if (v < 1 || v > 20) return std::nullopt;
        return MaxSentences{v};
    }
    return std::nullopt;
}

Result<void> register_routes(server::RouteTable& table) {
    TW_TRY(table.add_post_blocking(api::routes::post_style_stated, [](const server::PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::StyleStatedRequest>(api::routes::post_style_stated, r.body);
        if (!req) return std::unexpected(req.error());
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        const auto now = unix_now();
        const std::string& action = req->action;
        const std::string& surface_in = req->surface;
        const std::string& bullet = req->bullet;
        if (action == "forget") {
            const std::string needle = text::to_lower(text::trim_ws(bullet));
            const std::string surface(text::trim_ws(surface_in));
            auto n = r.ctx.db->write([&](db::Connection& c) -> Result<std::int64_t> {
                if (needle.empty()) return 0;
                std::optional<std::string_view> s;
                if (!surface.empty()) s = surface;
                std::vector<std::int64_t> ids;
                for (const auto& note : TW_TRY(list_active_style_notes(c, kStated, s)))
                    if (text::to_lower(note.bullet).find(needle) != std::string::npos) ids.push_back(note.note_id);
                // A rule the user edited is listed under its edit (a negative
                // id); retiring switches that edit off.
                return static_cast<std::int64_t>(TW_TRY(retire_stated_rule(c, ids, now)));
            });
            if (!n) return std::unexpected(RouteError(n.error()));
            return api::record_to_json(api::StatedRuleReply{.forgotten = *n});
        }
        const auto& check = req->check;
        const auto& arg = req->arg;
        std::optional<std::string> spec_text;
        if (check && !text::trim_ws(*check).empty()) {
            const std::string c(text::trim_ws(*check));
            auto spec = spec_from_check(c, arg);
            if (!spec)
                return std::unexpected(RouteError::bad_request(
                    "rule NOT saved: check '" + c + "' with arg " + debug_text(arg) +
                    " is not a valid spec. Use no_newlines, ban_phrase (arg: phrase), max_sentences (arg: 1-20), "
                    "no_greeting, no_signoff, or no_emoji — or omit `check` entirely for a tone rule."));
            if (!style_learn::spec_fits_text(*spec, bullet))
                return std::unexpected(RouteError::bad_request(
                    "rule NOT saved: check '" + c + "' forbids something the bullet " + debug_text(bullet) +
                    " does not forbid. Every check is a prohibition or a cap. If the user WANTS the thing (newlines, a "
                    "greeting, a phrase…), omit `check` and keep the bullet; if they want it gone, restate the bullet as "
                    "a prohibition (\"Don't use newlines\") and retry."));
            spec_text = spec_to_json(*spec);
        }
        std::string surface = text::to_lower(text::trim_ws(surface_in));
        if (surface.empty()) surface = std::string(kAllSurfaces);
        std::string kind = req->kind;
        if (kind != "tone" && kind != "format" && kind != "lexical") kind = "tone";
        StatedRuleInput in{surface, kind, bullet, "chat", req->origin_id, spec_text};
        auto added = r.ctx.db->write([&](db::Connection& c) { return merge_stated_rule(c, in, now); });
        if (!added) return std::unexpected(RouteError(added.error()));
        return api::record_to_json(api::StatedRuleReply{.added = *added});
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_style_replace, [](const server::PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::StyleReplaceRequest>(api::routes::post_style_replace, r.body);
        if (!req) return std::unexpected(req.error());
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        const auto& notes_in = req->notes;
        if (notes_in.size() > kMaxReplaceNotes) return std::unexpected(RouteError::client_error(413, "at most 500 notes per replace"));
        std::optional<std::string> surface;
        if (req->surface) surface = std::string(text::trim_ws(*req->surface));
        std::vector<NoteIn> notes;
        for (const auto& n : notes_in) {
            NoteIn in;
            in.surface = surface ? *surface : n.surface;
            in.bullet = n.bullet;
            if (n.updated_at) in.updated_at = *n.updated_at;
            notes.push_back(std::move(in));
        }
        const std::string source = req->source;
        if (source == "learned" && r.ctx.settings && r.ctx.settings->llm_api_key) {
            // A learned note must not contradict what the user said outright.
            const auto& cfg = *r.ctx.settings;
            if (auto provider = llm::llm_provider_from_config(*cfg.llm_api_key, cfg)) {
                auto [model, fallback] = classifier_models(cfg.llm_provider, cfg.llm_background_model, cfg.llm_model);
                notes = filter_learned_by_stated_rules(*r.ctx.db, VetoModel{&*provider, model, fallback},
                                                       std::move(notes));
            }
        }
        const auto now = unix_now();
        auto done = r.ctx.db->write([&](db::Connection& c) {
            std::optional<std::string_view> s;
            if (surface) s = *surface;
            return replace_learned_notes(c, source, s, notes, now);
        });
        if (!done) return std::unexpected(RouteError(done.error()));
        return api::ok_json();
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_style_notes, [](const server::GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        auto nonempty = [&](std::string_view key) -> std::optional<std::string> {
            auto v = server::query_text(r.query, key);
            if (!v || v->empty()) return std::nullopt;
            return std::string(*v);
        };
        const auto source = nonempty("source");
        const auto surface = nonempty("surface");
        auto notes = r.ctx.db->read([&](db::Connection& c) {
            std::optional<std::string_view> so, su;
            if (source) so = *source;
            if (surface) su = *surface;
            return list_active_style_notes(c, so, su);
        });
        if (!notes) return std::unexpected(RouteError(notes.error()));
        api::StyleNotesReply out;
        for (const auto& n : *notes) out.notes.push_back(style_note_row(n));
        return api::record_to_json(out);
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_style_rules, [](const server::GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        std::vector<std::string> wanted;
        if (auto s = server::query_text(r.query, "surface")) {
            std::size_t start = 0;
            while (start <= s->size()) {
                auto end = s->find(',', start);
                if (end == std::string_view::npos) end = s->size();
                auto item = text::trim_ws(s->substr(start, end - start));
                if (!item.empty()) wanted.emplace_back(item);
                start = end + 1;
            }
        }
        auto overview = r.ctx.db->read([&](db::Connection& c) -> Result<std::pair<std::vector<StyleNote>, json>> {
            auto notes = TW_TRY(list_active_style_notes(c, std::nullopt, std::nullopt));
            auto dormant = TW_TRY(dormant_rules(c));
            return std::make_pair(std::move(notes), std::move(dormant));
        });
        if (!overview) return std::unexpected(RouteError(overview.error()));
        const auto& [notes, dormant] = *overview;
        json out = style_rules_json(notes, wanted);
        out["dormant"] = json{{"rules", dormant}, {"note", kDormantNote}};
        return out;
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_personalization_style, [](const server::PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::StyleSaveRequest>(api::routes::post_personalization_style, r.body);
        if (!req) return std::unexpected(req.error());
        auto expected = expected_note(req->expected.value_or(nullptr));
        if (!expected) return std::unexpected(expected.error());
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        StyleSave save{req->note_id, req->revision, std::move(*expected), std::move(req->bullet),
                       std::move(req->surface), req->enabled, req->promote};
        const auto now = unix_now();
        auto doc = r.ctx.db->write([&](db::Connection& c) { return save_style_edit(c, save, now); });
        if (!doc) return std::unexpected(RouteError(doc.error()));
        return std::move(*doc);
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_personalization_style_delete, [](const server::PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::StyleDeleteRequest>(api::routes::post_personalization_style_delete, r.body);
        if (!req) return std::unexpected(req.error());
        auto expected = expected_note(req->expected.value_or(nullptr));
        if (!expected) return std::unexpected(expected.error());
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        StyleDelete del{req->note_id, req->revision, std::move(*expected)};
        const auto now = unix_now();
        auto doc = r.ctx.db->write([&](db::Connection& c) { return delete_style_rule(c, del, now); });
        if (!doc) return std::unexpected(RouteError(doc.error()));
        return std::move(*doc);
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_personalization_style, [](const server::GetRequest& r) -> RouteResult {
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        auto doc = r.ctx.db->read([](db::Connection& c) { return list_style_notes_with_edits(c); });
        if (!doc) return std::unexpected(RouteError(doc.error()));
        return std::move(*doc);
    }));
    return {};
}

}  // namespace tarnwick::style

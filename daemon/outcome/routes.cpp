#include "daemon/outcome/routes.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fs.h"
#include "base/unicode.h"
#include "core/settings/config.h"
#include "daemon/db/db.h"
#include "daemon/outcome/record.h"
#include "core/api/body_decode.h"
#include "core/api/ok_reply.h"
#include "core/api/rewrite_replies.h"
#include "core/api/rewrite_requests.h"
#include "daemon/server/query.h"
#include "daemon/server/routes.h"
#include "core/api/e2e_requests.h"

namespace tarnwick::outcome {

using namespace ::tarnwick::text;

using server::PostRequest;
using server::RouteError;
using server::RouteResult;
using nlohmann::json;

namespace {

constexpr std::size_t kPartnerEntries = 6;
constexpr std::size_t kEditInstructionsOffered = 8;

Result<json> send_pairs(db::Connection& c, const std::string& app, std::int64_t limit) {
    auto st = TW_TRY(c.cached(
        "SELECT output_id, app, domain, instruction, output, created_at, verdict, sent_text, sent_at, "
        "sent_similarity, sent_source, send_grade, sent_diff FROM inline_outputs WHERE sent_at IS NOT NULL "
        "AND sent_text IS NOT NULL AND (?1 = '' OR app = ?1) ORDER BY sent_at DESC, output_id DESC LIMIT ?2"));
    TW_TRY(st.bind_all(app, limit));
    std::vector<api::SendPairReply> out;
    while (TW_TRY(st.step())) {
        api::SendPairReply p;
        p.output_id = TW_TRY(st.int64(0));
        p.app = TW_TRY(st.text(1));
        p.domain = TW_TRY(st.opt_text(2)).value_or("");
        p.instruction = TW_TRY(st.text(3));
        p.output = TW_TRY(st.text(4));
        p.created_at = TW_TRY(st.int64(5));
        p.verdict = TW_TRY(st.opt_text(6));
        p.sent_text = TW_TRY(st.text(7));
        p.sent_at = TW_TRY(st.int64(8));
        p.sent_similarity = TW_TRY(st.opt_real(9));
        p.sent_source = TW_TRY(st.opt_text(10));
        p.send_grade = TW_TRY(st.opt_text(11));
        p.sent_diff = TW_TRY(st.opt_text(12));
        out.push_back(std::move(p));
    }
    return api::records_to_json(out);
}

}  // namespace

Result<void> register_routes(server::RouteTable& table, RecordHooks hooks) {
    auto h = std::make_shared<const RecordHooks>(std::move(hooks));

    TW_TRY(table.add_post_blocking(api::routes::post_inline_rewrite_record, [](const PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::RewriteUseRequest>(api::routes::post_inline_rewrite_record, r.body);
        if (!req) return std::unexpected(req.error());
        const std::string& app = req->app;
        if (trim_ws(app).empty()) return std::unexpected(RouteError::bad_request("app must be non-empty"));
        const auto& domain = req->domain;
        const bool edit = req->mode == std::optional<std::string>("edit");
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        const std::int64_t now = unix_now();
        TW_TRY(r.ctx.db->write([&](db::Connection& c) { return record_rewrite_use(c, app, domain, edit, now); }));
        return api::ok_json();
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_inline_rewrite_record_output, [h](const PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::RewriteOutputRequest>(api::routes::post_inline_rewrite_record_output, r.body);
        if (!req) return std::unexpected(req.error());
        const api::RewriteOutputRequest& j = *req;
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        const std::int64_t now = unix_now();
        OutputRecord rec;
        rec.app = j.app;
        rec.domain = j.domain;
        rec.instruction = j.instruction;
        rec.output = j.output;
        rec.arm = j.arm;
        rec.mode = j.mode;
        rec.latency_total_ms = j.latency_total_ms;
        rec.latency_context_ms = j.latency_context_ms;
        rec.latency_llm_ms = j.latency_llm_ms;
        rec.succession_key = j.succession_key;
        if (j.length_hint_shown) rec.length_hint_shown = *j.length_hint_shown;
        rec.rendered_note_ids = j.rendered_note_ids;
        rec.partner = j.partner;
        rec.partner_slug = j.partner_slug;
        rec.created_at = output_created_at(j.delivered_at, now);
        auto first_six = [](const std::vector<std::string>& all) {
            return std::vector<std::string>(all.begin(),
                                            all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), kPartnerHintsKept)));
        };
        rec.partner_names = first_six(j.partner_names);
        rec.partner_emails = first_six(j.partner_emails);
        // The user's own pages are told apart by the identity file; one that
        // cannot be read recognises none.
        if (!rec.partner_slug && (!rec.partner_names.empty() || !rec.partner_emails.empty()) && r.ctx.settings)
            rec.identity_text = try_read_file(r.ctx.settings->identity_path).value_or("");
        const bool edit = rec.mode == std::optional<std::string>("edit");
        auto id = TW_TRY(record_output(*r.ctx.db, rec));

        const std::string domain = rec.domain.value_or("");
        if (edit) {
            if (h->wake) h->wake();
        } else if (h->offer_instruction) {
            h->offer_instruction(rec.app, domain, rec.instruction);
        }
        if (h->offer_instruction) {
            const auto& edits = j.edit_instructions;
            for (std::size_t i = 0; i < edits.size() && i < kEditInstructionsOffered; ++i)
                h->offer_instruction(rec.app, domain, edits[i]);
        }
        return api::record_to_json(api::OutputRecordedReply{.output_created_at = rec.created_at, .output_id = id});
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_inline_rewrite_template_feedback, [h](const PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::TemplateFeedbackRequest>(api::routes::post_inline_rewrite_template_feedback, r.body);
        if (!req) return std::unexpected(req.error());
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        const api::TemplateFeedbackRequest& j = *req;
        const std::int64_t now = unix_now();
        TW_TRY(r.ctx.db->write([&](db::Connection& c) {
            return record_template_feedback(c, j.app, j.domain, j.original_message, j.instruction, now);
        }));
        if (h->wake) h->wake();
        return api::ok_json();
    }));

    // Lets an end-to-end test start from a clean template-feedback state.
    TW_TRY(table.add_post_blocking(api::routes::post_e2e_forget_template_feedback, [](const PostRequest& r) -> RouteResult {
        if (!r.ctx.e2e_mode)
            return std::unexpected(RouteError(fmt::format("{} is only served under TARNWICK_E2E", api::routes::post_e2e_forget_template_feedback.path)));
        auto req = server::decode_body_as<api::ForgetTemplateFeedbackRequest>(api::routes::post_e2e_forget_template_feedback, r.body);
        if (!req) return std::unexpected(req.error());
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        const auto& texts = req->contains;
        const std::int64_t deleted =
            TW_TRY(r.ctx.db->write([&](db::Connection& c) { return forget_template_feedback(c, texts); }));
        return api::record_to_json(api::FeedbackForgottenReply{.deleted = deleted});
    }));

    TW_TRY(table.add_post_blocking(api::routes::post_stats_record, [](const PostRequest& r) -> RouteResult {
        auto req = server::decode_body_as<api::StatsRecordRequest>(api::routes::post_stats_record, r.body);
        if (!req) return std::unexpected(req.error());
        const std::string kind = req->kind;
        if (kind != "edit" && kind != "mcp_call" && kind != "voice_note")
            return std::unexpected(RouteError::bad_request("unknown kind: " + kind));
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        const std::int64_t now = unix_now();
        TW_TRY(r.ctx.db->write([&](db::Connection& c) { return bump_usage_counter(c, kind, now); }));
        return api::ok_json();
    }));

    TW_TRY(table.add_get_blocking(api::routes::get_inline_rewrite_send_pairs, [](const server::GetRequest& r) -> RouteResult {
        const std::string app(server::query_text(r.query, "app").value_or(""));
        std::int64_t limit = 20;
        if (auto l = server::query_u64(server::query_text(r.query, "limit")))
            limit = static_cast<std::int64_t>(std::clamp<std::uint64_t>(*l, 1, 200));
        if (!r.ctx.db) return std::unexpected(RouteError("database is not available"));
        return TW_TRY(r.ctx.db->read([&](db::Connection& c) { return send_pairs(c, app, limit); }));
    }));
    return {};
}

}  // namespace tarnwick::outcome

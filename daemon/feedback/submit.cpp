#include "daemon/feedback/submit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/net/http.h"
#include "core/privacy/redact.h"
#include "core/text/send_text.h"
#include "daemon/db/db.h"
#include "daemon/db/inline_outputs.h"
#include "daemon/feedback/outbox.h"

namespace tarnwick::feedback {

using nlohmann::json;

namespace {

enum class Outcome { Sent, Rejected, Deferred };

std::string_view outcome_name(Outcome o) {
    switch (o) {
        case Outcome::Sent: return "sent";
        case Outcome::Rejected: return "rejected";
        default: return "deferred";
    }
}

void remove_file(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
}

}  // namespace

Result<json> ledger_evidence(const api::RewriteExample& e, db::Db& db) {
    if (!e.delivered_output) return json{{"status", "no_delivery"}};
    if (!e.delivered_at) return json{{"status", "unknown_delivery_time"}};
    const std::string app = text::to_lower(text::strip_bidi_marks(e.app));
    const std::string output(text::trim_ws(*e.delivered_output));
    const std::int64_t at = *e.delivered_at;
    const std::string delivered = *e.delivered_output;
    return db.read([&](db::Connection& c) -> Result<json> {
        const auto row = TW_TRY(db::delivered_output(c, app, output, at));
        if (!row) {
            return json{{"status", "no_ledger_record"},
                        {"reason", text::char_count(delivered) < 80 ? "short_output" : "unavailable"}};
        }
        auto opt = [](const auto& v) -> json { return v ? json(*v) : json(nullptr); };
        json sim = nullptr;
        if (row->sent_similarity.has_value() && std::isfinite(row->sent_similarity.value())) sim = row->sent_similarity.value();
        json tainted =
            row->sent_text ? json(send_text::is_not_send_of_output(delivered, *row->sent_text)) : json(nullptr);
        return json{{"status", row->sent_text ? "recovered" : "unpaired"},
                    {"output_id", row->output_id},
                    {"verdict", opt(row->verdict)},
                    {"recovered_sent_text", opt(row->sent_text)},
                    {"sent_at", opt(row->sent_at)},
                    {"source", opt(row->sent_source)},
                    {"similarity", sim},
                    {"superseded_at", opt(row->superseded_at)},
                    {"tainted", tainted},
                    {"user_confirmed", false}};
    });
}

std::int64_t backoff_seconds(std::uint32_t attempts) {
    const std::uint32_t e = std::min<std::uint32_t>(attempts, 6);
    return std::min<std::int64_t>(60LL << e, 3600);
}

Result<bool> submit_pending(const std::filesystem::path& path, FeedbackState& state, const Env& env, db::Db& db) {
    // Phase 1: is the entry due and still allowed?
    Pending entry;
    {
        MutexLock outbox(state.outbox_lock);
        auto read = read_pending(path);
        if (!read) return false;
        entry = std::move(*read);
        const auto& ex = entry.example;
        if (env.now_secs() - entry.queued_at > kEntryExpiry ||
            env.blacklisted(ex.app, ex.window_title, ex.url, ex.domain)) {
            remove_file(path);
            state.forget_withheld(ex.rewrite_id);
            return false;
        }
        if (entry.next_attempt > env.now_secs()) return false;
        auto owner = env.signed_in_owner();
        if (!owner || *owner != ex.owner) return false;
        if (entry.mode == "automatic" && !read_preference(path.parent_path()).covers(ex)) {
            remove_file(path);
            state.forget_withheld_unless_held(ex.rewrite_id);
            return false;
        }
    }
    const api::RewriteExample& ex = entry.example;

    // Phases 2 and 3: build the submission and upload it.
    const bool observation_final = env.now_secs() >= ex.started_at + kObservationWindow;
    auto attempt = [&]() -> Outcome {
        auto evidence = ledger_evidence(ex, db);
        if (!evidence) return Outcome::Deferred;
        json example = api::example_to_json(ex);
        const bool instructions_withheld = restore_withheld_instructions(state, ex.rewrite_id, example);
        auto redactor = env.redactor();
        bool redacted = redact_json_strings(*evidence, *redactor);
        for (const char* key : {"requests", "original_draft", "edit_instruction", "memory_snapshot",
                                "generated_output", "raw_model_output", "delivered_output", "url", "window_title",
                                "metrics"}) {
            if (auto it = example.find(key); it != example.end())
                redacted = redact_json_strings(*it, *redactor) || redacted;
        }
        const std::string base = env.service_base_url();

        auto token = env.access_token();
        if (!token) return Outcome::Deferred;
        auto sub = env.token_subject(*token);
        if (!sub || *sub != ex.owner) return Outcome::Deferred;
        auto owner = env.signed_in_owner();
        if (!owner || *owner != ex.owner) return Outcome::Deferred;
        if (env.blacklisted(ex.app, ex.window_title, ex.url, ex.domain)) return Outcome::Deferred;
        if (entry.mode == "automatic" && !read_preference(path.parent_path()).covers(ex)) return Outcome::Deferred;
        // Without a configured service nothing leaves the machine.
        if (base.empty()) return Outcome::Deferred;

        json body = {{"schema_version", 1},
                     {"submission_id", ex.rewrite_id},
                     {"sharing_mode", entry.mode},
                     {"example", std::move(example)},
                     {"evidence", std::move(*evidence)},
                     {"redacted", redacted},
                     {"observed_at", env.now_secs()},
                     {"observation_final", observation_final},
                     {"instructions_withheld", instructions_withheld}};
        std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
        if (text.size() > kBodyLimit) return Outcome::Rejected;

        net::Request req;
        req.method = "POST";
        req.url = base + "/v1/rewrite-feedback";
        req.headers = {{"Authorization", "Bearer " + *token}, {"content-type", "application/json"}};
        req.body = std::move(text);
        req.timeout = std::chrono::seconds(12);
        req.proxy = net::Proxy::NotForLoopback;
        auto reply = net::perform(req);
        if (!reply.ok()) return Outcome::Deferred;
        if (reply.status >= 200 && reply.status <= 299) return Outcome::Sent;
        if (reply.status == 400 || reply.status == 413 || reply.status == 422) return Outcome::Rejected;
        return Outcome::Deferred;
    };
    const Outcome outcome = attempt();

    // Phase 4: report.
    if (env.event)
        env.event("rewrite_feedback_upload", {{"sharing_mode", entry.mode},
                                              {"status", std::string(outcome_name(outcome))},
                                              {"observation_final", observation_final ? "true" : "false"}});

    // Phase 5: remove the entry or write it back.
    MutexLock outbox(state.outbox_lock);
    auto again = read_pending(path);
    if (!again) return outcome == Outcome::Sent;
    Pending back = entry;
    back.mode = again->mode;
    if (outcome == Outcome::Rejected || (outcome == Outcome::Sent && observation_final)) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) return fail(ec.message());
        state.forget_withheld_unless_held(ex.rewrite_id);
        if (outcome == Outcome::Rejected) return fail(std::string(kRejected));
        return true;
    }
    if (back.attempts < std::numeric_limits<std::uint32_t>::max()) ++back.attempts;
    if (outcome == Outcome::Sent) {
        back.next_attempt = ex.started_at + kObservationWindow;
        TW_TRY(write_pending(path, back));
        return true;
    }
    back.next_attempt = env.now_secs() + backoff_seconds(back.attempts);
    TW_TRY(write_pending(path, back));
    return false;
}

}  // namespace tarnwick::feedback

#include "gui/rewrite/model_side.h"

#include <algorithm>

#include "base/log.h"
#include "gui/rewrite/style.h"

namespace tarnwick::gui::rewrite {

RewriteTarget build_rewrite_target(std::optional<std::uint64_t> target_id, const client::McpClient& client,
                                   const client::FocusedField& field, const FieldSlice& slice, bool prefer_cascade,
                                   bool keep_tail, bool tarn_mode, const TargetTests& tests) {
    RewriteTarget t;
    t.target_id = target_id;
    t.client = client;
    t.app = field.app;
    t.url = field.url;
    t.window_title = field.window_title;
    t.field_label = field.field_label;
    t.aria_label = field.aria_label;
    t.role = field.role;
    t.slice_text = slice.slice_text;
    t.text_before = slice.text_before;
    t.text_after = slice.text_after;
    t.caret_chars = slice.caret_chars;
    t.slice_start_utf16 = slice.slice_start_utf16;
    t.kind = slice.kind;
    // An unknown pid (below 1) asks the daemon for no process check.
    t.expected_pid = tests.google_docs && tests.google_docs(field.url, field.window_title) ? 0 : std::max(field.pid, 0);
    t.frontmost_guard_pid = std::max(field.frontmost_pid, 0);
    t.skip_ax_write = tests.email_body && tests.email_body(field);
    t.mail_body = tests.mail_body && tests.mail_body(field);
    t.prefer_cascade = prefer_cascade;
    t.keep_tail = keep_tail;
    t.tarn_mode = tarn_mode;
    t.keyboard_only = field.keyboard_only;
    return t;
}

void record_delivery_now(Workers& workers, const client::McpClient& client, client::RewriteOutputRecord record,
                         std::string rewrite_id,
                         std::function<void(const std::string&, const nlohmann::json&)> analytics) {
    workers.spawn("inline delivery ledger", [client, record = std::move(record), rewrite_id = std::move(rewrite_id),
                                             analytics = std::move(analytics)] {
        auto r = client::record_rewrite_output(client, record);
        if (!r) {
            log::get("tarnwick_lib::inline").debug("inline delivery ledger: immediate record failed: {}", r.error().message);
            return;
        }
        if (*r && analytics)
            analytics("inline_rewrite_recorded", {{"rewrite_id", rewrite_id},
                                                  {"output_id", std::to_string((*r)->output_id)},
                                                  {"output_created_at", std::to_string((*r)->output_created_at)}});
    });
}

ModelSide::ModelSide(ModelSideDeps deps)
    : deps_(std::move(deps)), successions_(deps_.data_dir, *deps_.workers) {
    deps_.services.workers = deps_.workers;
    deps_.services.llm_cache = &cache_;
    deps_.services.edit_threads = &threads_;
    if (!deps_.services.corrections_block)
        deps_.services.corrections_block = [this](const client::FocusedField& f, const std::optional<std::string>& i) {
            return successions_.corrections_block(
                f, i,
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
        };
    if (!deps_.services.find_command) deps_.services.find_command = deps_.surface.find_command;
}

std::shared_ptr<ContextPrefetch> ModelSide::start_prefetch(const client::McpClient& client) {
    return std::make_shared<ContextPrefetch>(start_context_prefetch(*deps_.workers, client));
}

void ModelSide::start_length_hint(ContextPrefetch& prefetch, const client::McpClient& client, const std::string& app) {
    if (!prefetch.length_hint) rewrite::start_length_hint(prefetch, *deps_.workers, client, app);
}

void ModelSide::start_length_hint(ModelSideCall& call) {
    if (!call.prefetch) call.prefetch = start_prefetch(call.client);
    start_length_hint(*call.prefetch, call.client, call.field.app);
}

Result<std::string> ModelSide::rewrite(ModelSideCall& call) {
    call.prior_attempts = successions_.prior_attempts_for_field(call.field, call.slice.slice_text);
    if (!call.prior_attempts.empty())
        log::get("tarnwick_lib::inline")
            .info("inline rewrite: continuing succession — {} prior attempt(s)", call.prior_attempts.size());
    call.target = build_rewrite_target(call.target_id, call.client, call.field, call.replace_slice,
                                       call.prefer_cascade, call.keep_tail, call.tarn_mode, deps_.target_tests);
    RewriteRequest req;
    req.typed_text = call.typed_text;
    req.marker_form = call.marker_form;
    req.edit_instruction = call.edit_instruction;
    req.prior_attempts = call.prior_attempts;
    req.client = call.client;
    req.target = &call.target;
    req.config = call.config;
    req.api_key = call.api_key;
    req.field = call.field;
    req.slice = call.slice;
    req.timer = call.timer;
    req.record = call.record;
    if (call.prefetch) req.prefetch = *call.prefetch;
    req.tarn_mode = call.tarn_mode;
    req.spoken_brief = call.spoken_brief;
    req.mail_body = call.mail_body;
    auto services = deps_.services;
    if (call.caret_status) services.caret_status = call.caret_status;
    TW_TRY(run_orchestrator(req, services, call.cancel));
    return call.target.output;
}

Result<void> ModelSide::deliver(ModelSideCall& call) {
    auto r = finalize_and_deliver(call.target, deps_.surface, *deps_.workers);
    if (!r) return r;
    call.landed_at = std::chrono::steady_clock::now();
    DeliveredAttempt d;
    d.client = call.client;
    d.field = &call.field;
    d.target = &call.target;
    d.typed_text = call.typed_text;
    d.slice_text = call.slice.slice_text;
    d.edit_instruction = call.edit_instruction;
    d.tarn_mode = call.tarn_mode;
    d.timer = call.timer;
    d.record = call.record;
    file_delivered_attempt(successions_, *deps_.workers, d, deps_.surface.analytics);
    return {};
}

void file_delivered_attempt(Successions& successions, Workers& workers, const DeliveredAttempt& d,
                            std::function<void(const std::string&, const nlohmann::json&)> analytics) {
    const auto& field = *d.field;
    const auto& target = *d.target;
    // Every attempt that reached delivery is filed; a blank output is
    // dropped by the recorder.
    PersistedAttempt a;
    a.input = d.edit_instruction ? d.slice_text : d.typed_text;
    a.output = target.delivery_note.empty() ? target.output : target.delivery_note;
    a.edit_instruction = d.edit_instruction;
    a.mode = d.edit_instruction ? AttemptMode::edit : d.tarn_mode ? AttemptMode::tarn : AttemptMode::rewrite;
    if (d.timer) {
        const auto l = attempt_latencies(*d.timer);
        a.latency_total_ms = l.total;
        a.latency_context_ms = l.context;
        a.latency_llm_ms = l.model;
    }
    a.delivered_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (d.record) a.rendered_note_ids = d.record->rendered_note_ids;
    client::RewriteOutputRecord ledger;
    ledger.app = field.app;
    if (const std::string domain = url_domain(field.url); !domain.empty()) ledger.domain = domain;
    ledger.instruction = d.edit_instruction.value_or(d.typed_text);
    ledger.output = a.output;
    ledger.arm = "control";
    ledger.mode = std::string(attempt_mode_name(a.mode));
    ledger.latency_total_ms = a.latency_total_ms;
    ledger.latency_context_ms = a.latency_context_ms;
    ledger.latency_llm_ms = a.latency_llm_ms;
    ledger.delivered_at = a.delivered_at;
    if (d.edit_instruction) ledger.edit_instructions = {*d.edit_instruction};
    ledger.length_hint_shown = d.record && d.record->length_prior_used;
    ledger.rendered_note_ids = a.rendered_note_ids;
    if (d.record) ledger.partner_slug = d.record->partner_slug;
    const auto key = successions.record_attempt(field, std::move(a), d.record ? d.record->partner_slug : std::nullopt);
    // A delivered output is kept by the daemon, except from a window the
    // capture excludes.
    if (method_landed(target.delivery_label) && !field.capture_excluded) {
        ledger.succession_key = key;
        record_delivery_now(workers, d.client, std::move(ledger), d.record ? d.record->rewrite_id : std::string(),
                            std::move(analytics));
    }
}

}  // namespace tarnwick::gui::rewrite

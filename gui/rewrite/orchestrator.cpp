#include "gui/rewrite/orchestrator.h"

#include <ctime>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "core/writing/style_checks.h"
#include "gui/client/tool_dispatch.h"
#include "gui/rewrite/activity.h"
#include "gui/rewrite/context.h"
#include "gui/rewrite/learner.h"
#include "gui/rewrite/succession.h"
#include "gui/rewrite/rounds.h"
#include "gui/rewrite/style.h"
#include "gui/rewrite/text.h"

namespace tarnwick::gui::rewrite {

using namespace ::tarnwick::text;

namespace {

const log::Logger& orch_log() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

std::string local_time_text(std::chrono::system_clock::time_point t, const char* format) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

const char* length_bucket(std::uint64_t n) {
    if (n < 5) return "n_lt5";
    if (n < 20) return "n5_19";
    if (n < 100) return "n20_99";
    return "n100_plus";
}

}  // namespace

Result<llm::LlmProvider> LlmClientCache::client_from_cache(const std::string& api_key, const config::Config& cfg) {
    const auto s = llm::llm_settings(cfg);
    Key key{s.llm_provider, s.llm_base_url, s.llm_api_version, s.identity_path, cfg.llm_model, api_key,
            cfg.byok_extras};
    MutexLock l(m_);
    if (slot_ && slot_->first == key) return slot_->second;
    auto built = llm::llm_provider_from_config(api_key, s, deps_);
    if (!built) return std::unexpected(built.error());
    slot_.emplace(std::move(key), *built);
    return std::move(*built);
}

Result<void> run_orchestrator(RewriteRequest& req, RewriteServices& svc, std::stop_token cancel) {
    auto& timer = *req.timer;
    auto& record = *req.record;
    auto& metrics = record.metrics;
    const auto cancelled = [] { return std::unexpected(Error(std::string(kCancelled))); };
    mark_once(timer, "orchestrator_start");

    // 1. The model client.
    auto provider = svc.llm_cache->client_from_cache(req.api_key, *req.config);
    if (!provider) return std::unexpected(provider.error());
    mark_once(timer, "llm_client_built");

    // 2. The context fetches.
    PrefetchResults pre;
    if (await_prefetch(req.prefetch, svc.prefetch_budget, cancel, pre) == WaitEnd::cancelled) return cancelled();
    const auto blocks = build_style_blocks(pre.stated, pre.learned, pre.observed, req.field, metrics);
    record.rendered_note_ids = blocks.rendered_note_ids;
    bool edit_on_draft = false, polishing = false;
    if (req.edit_instruction) {
        edit_on_draft = polishing = !trim_ws(req.slice.slice_text).empty();
    } else if (!req.tarn_mode) {
        polishing = count_utf8_chars(trim_ws(req.typed_text)) >= 120 && !looks_like_instruction(req.typed_text);
    }
    metrics["polishing_draft"] = polishing;
    std::optional<std::string> recent_activity_block;
    if (pre.recent_activity && pre.recent_activity->activity) {
        recent_activity_block = render_recent_activity(*pre.recent_activity->activity, req.field, polishing);
    }
    std::optional<std::string> chronicle_block;
    if (!polishing && pre.chronicle && pre.chronicle->section) chronicle_block = pre.chronicle->section;

    std::vector<std::string> dropped;
    for (const auto& e : pre.table)
        if (e.timed_out) dropped.emplace_back(e.name);
    const auto ms = [&](std::size_t i) { return pre.table[i].ms; };
    if (!dropped.empty()) {
        std::string list;
        for (const auto& d : dropped) list += (list.empty() ? "\"" : ", \"") + d + "\"";
        orch_log().warn(
            "inline context fetches overran {}s budget — proceeding without [{}] (identity_ms={} recent_ms={} "
            "chronicle_ms={} learned_ms={} observed_ms={} stated_ms={} length_hint_ms={})",
            svc.prefetch_budget.count() / 1000, list, ms(0), ms(1), ms(2), ms(3), ms(4), ms(5), ms(6));
    } else {
        orch_log().info(
            "inline context fetches: identity_ms={} recent_ms={} chronicle_ms={} learned_ms={} observed_ms={} "
            "stated_ms={} length_hint_ms={}",
            ms(0), ms(1), ms(2), ms(3), ms(4), ms(5), ms(6));
    }
    std::size_t slowest = 0;
    for (std::size_t i = 1; i < pre.table.size(); ++i)
        if (pre.table[i].ms >= pre.table[slowest].ms) slowest = i;
    metrics["ctx_slowest"] = pre.table[slowest].name;
    metrics["ctx_slowest_ms"] = pre.table[slowest].ms;
    metrics["identity_fetch_ms"] = pre.table[0].ms;
    metrics["context_prefetch_wait_ms"] = pre.wait_ms;
    metrics["ctx_dropped"] = dropped.size();
    nlohmann::json snapshot{{"identity", pre.identity},
                            {"stated_notes", style_notes_to_json(pre.stated)},
                            {"learned_notes", style_notes_to_json(pre.learned)},
                            {"observed_notes", style_notes_to_json(pre.observed)},
                            {"fetches_dropped", dropped}};
    if (req.field.capture_excluded) {
        // Nothing of a window the capture excludes is kept in the trace.
    } else if (snapshot.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() <= 262144)
        record.memory_snapshot = std::move(snapshot);
    else record.memory_snapshot_truncated = true;
    mark_once(timer, "context_prefetches_done");

    // 3. The length prior, the template feedback of an edit, and the second
    //    group of context (own voice, clipboard, the person addressed).
    std::optional<std::string> length_prior;
    if (!pre.length_hint || !pre.length_hint->hint) {
        metrics["length_stats_n"] = "none";
    } else {
        metrics["length_stats_n"] = length_bucket(pre.length_hint->sample_count);
        if (!req.tarn_mode && !edit_on_draft) length_prior = pre.length_hint->hint;
    }
    record.length_prior_used = length_prior.has_value();
    if (req.edit_instruction && !trim_ws(req.slice.slice_text).empty())
        send_template_feedback(*svc.workers, req.client, req.field, *req.edit_instruction, req.slice.slice_text,
                               cancel, svc.context_budgets.template_feedback);
    if (cancel.stop_requested()) return cancelled();
    const bool messaging = svc.is_messaging_surface && svc.is_messaging_surface(req.field);
    ReferenceInputs refs;
    refs.skip = req.tarn_mode || polishing;
    refs.kind = req.slice.kind;
    refs.draft = req.typed_text.empty() ? req.slice.slice_text : req.typed_text;
    if (!req.prior_attempts.empty()) refs.previous_output = req.prior_attempts.back().output;
    refs.compose_surface = is_message_composer(req.field, messaging, req.mail_body);
    auto gathered = gather_rewrite_context(*svc.workers, req.client, req.field, req.tarn_mode, refs, req.arm, cancel,
                                           svc.context_budgets);
    if (cancel.stop_requested()) return cancelled();
    metrics["clipboard_clips_rendered"] = gathered.clipboard_clips_rendered;
    metrics["recipient_dossier"] = gathered.dossier.status;
    metrics["recipient_dossier_facts"] = gathered.dossier.facts;
    metrics["recipient_dossier_sends"] = gathered.dossier.last_sends;
    record.partner_slug = gathered.dossier.slug;
    mark_once(timer, "similar_outputs_fetched");
    metrics["inline_examples_rendered"] = gathered.references.examples_rendered;
    metrics["template_memory_rendered"] =
        gathered.references.block && gathered.references.examples_rendered == 0 ? 1 : 0;
    metrics["template_ring_rows"] = gathered.references.template_ring_rows;

    // 4. The prompt.
    const auto now = svc.now();
    const std::string system_prompt = build_system_prompt(pre.identity, blocks.stated, blocks.learned,
                                                          blocks.observed, local_time_text(now, "%A, %Y-%m-%d"));
    std::string corrections;
    if (!req.tarn_mode && svc.corrections_block) corrections = svc.corrections_block(req.field, req.edit_instruction);
    {
        std::size_t n = 0;
        for (std::size_t pos = 0; pos < corrections.size();) {
            const std::size_t end = std::min(corrections.find('\n', pos), corrections.size());
            if (std::string_view(corrections).substr(pos, end - pos).starts_with("- \"")) ++n;
            pos = end + 1;
        }
        metrics["session_corrections_rendered"] = n;
    }
    AppendedBlocks appended;
    appended.recent_actions = gathered.recent_actions;
    appended.chronicle = chronicle_block;
    appended.recipient_dossier = gathered.dossier.block;
    appended.template_memory = gathered.references.block;
    if (gathered.voice_exemplars)
        appended.own_voice =
            own_voice_section(*gathered.voice_exemplars, gathered.references.block, surface_label(req.field));
    appended.recent_activity = recent_activity_block;
    appended.clipboard = gathered.clipboard_block;
    const auto appended_context = build_appended_context(appended, corrections);
    const std::string field_key = field_key_of(req.field);
    std::optional<std::string> opening;
    if (!req.prior_attempts.empty() && req.edit_instruction && svc.edit_threads &&
        trim_ws(req.prior_attempts.back().output) == trim_ws(req.slice.slice_text)) {
        auto cached = svc.edit_threads->lookup_opening_turn(field_key, now);
        if (cached && cached->find("## Previous messages — optional writing references") == std::string::npos &&
            cached->find("## Messages the user recently sent that look like this one") == std::string::npos) {
            orch_log().info(
                "inline orchestrator: continuing the edit thread — reusing its opening turn ({} chars) instead of "
                "rebuilding it",
                count_utf8_chars(*cached));
            opening = std::move(cached);
        }
    }
    if (!opening) {
        UserMessageInput in;
        in.field = &req.field;
        in.slice = &req.slice;
        in.typed_text = req.typed_text;
        in.tarn_mode = req.tarn_mode;
        in.marker_form = req.marker_form;
        in.edit_instruction = req.edit_instruction;
        in.appended_context = appended_context;
        in.length_prior = length_prior;
        in.spoken = req.spoken_brief;
        if (svc.surface_facts) in.facts = svc.surface_facts(req.field);
        in.facts.messaging = messaging;
        in.split_instruction_in_draft = svc.split_instruction_in_draft;
        opening = build_user_message(in) + current_time_note(local_time_text(now, "%H:%M"));
        if (req.edit_instruction && svc.edit_threads) svc.edit_threads->store(field_key, now, *opening);
    }
    if (svc.test_prompts) svc.test_prompts->record(*opening);
    const auto tools = rewrite_tools();
    orch_log().info("inline orchestrator: model={} identity_chars={} system_prompt_chars={} user_msg_chars={} tools={}",
                    req.config->llm_model, count_utf8_chars(pre.identity), count_utf8_chars(system_prompt),
                    count_utf8_chars(*opening), tools.size());
    if (pre.recent_activity && recent_activity_block)
        orch_log().info("inline recent activity: raw_chars={} prompt_chars={}", pre.recent_activity->json_chars,
                        count_utf8_chars(*recent_activity_block));
    if (chronicle_block)
        orch_log().info("inline chronicle: raw_chars={} prompt_chars={}", pre.chronicle->json_chars,
                        pre.chronicle->section_chars);
    if (appended.template_memory)
        orch_log().info("inline template memory: injecting similar kept outputs, block_chars={}",
                        count_utf8_chars(*appended.template_memory));
    if (length_prior) orch_log().info("inline length prior: injecting \"{}\"", *length_prior);
    if (appended.recent_actions)
        orch_log().info("inline recent actions (arm={}): injecting event hot ring, block_chars={}", req.arm,
                        count_utf8_chars(*appended.recent_actions));

    auto conversation = seed_messages(system_prompt, std::move(*opening), req.prior_attempts, req.edit_instruction,
                                      req.slice.slice_text, req.typed_text, req.slice.kind);
    if (!req.prior_attempts.empty())
        orch_log().info("inline orchestrator: seeded {} prior-attempt refinement turn(s)", req.prior_attempts.size());

    // 5. Effort and lookup budget.
    const auto choice = choose_effort(req.typed_text, req.edit_instruction, req.tarn_mode, req.spoken_brief,
                                      req.slice.kind, req.field.compose_header.size(),
                                      is_message_composer(req.field, messaging, req.mail_body),
                                      recent_activity_block.has_value());
    orch_log().info(
        "inline orchestrator: reasoning effort={} (tarn_mode={} research_shaped={} empty_needs_lookup={} "
        "retry_attempt={} header_fields={})",
        choice.effort, req.tarn_mode, choice.research_shaped, choice.empty_field_needs_lookup,
        req.prior_attempts.size(), req.field.compose_header.size());
    metrics["reasoning_effort"] = choice.effort;
    metrics["empty_field_needs_lookup"] = choice.empty_field_needs_lookup;
    metrics["retry_attempt"] = req.prior_attempts.size();
    metrics["tool_round_budget"] = choice.tool_round_budget;
    orch_log().info("inline orchestrator: tool round budget={}", choice.tool_round_budget);
    std::size_t input_chars = 0;
    for (const auto& m : conversation) input_chars += count_utf8_chars(m.content);
    if (input_chars > 3200003)
        orch_log().warn(
            "inline orchestrator: estimated input ~{} tokens is approaching the deployment ceiling — a context "
            "section may be over-bloated; expect a possible 400",
            input_chars / 4);
    else orch_log().debug("inline orchestrator: estimated input ~{} tokens", input_chars / 4);

    // 6. The model rounds.
    RoundsContext rc;
    rc.workers = svc.workers;
    rc.provider = &*provider;
    rc.model = req.config->llm_model;
    rc.effort = choice.effort;
    rc.tool_round_budget = choice.tool_round_budget;
    rc.tools = tools;
    rc.conversation = &conversation;
    rc.timer = &timer;
    rc.record = &record;
    rc.caret_status = svc.caret_status;
    rc.tool_timeout = svc.tool_timeout;
    rc.stream_idle_timeout = svc.stream_idle_timeout;
    rc.cancel = cancel;
    rc.record_texts = !req.field.capture_excluded;
    const client::McpClient daemon = req.client;
    rc.run_tool = [daemon](const llm::ToolCall& call) -> std::expected<std::string, std::string> {
        auto r = client::dispatch_tool(daemon, call.name, call.arguments, true);
        if (!r) return std::unexpected(r.error().message);
        return *r;
    };
    auto final_text = run_model_rounds(rc);
    if (!final_text) return std::unexpected(final_text.error());

    // 7. Finishing.
    const std::string& field_text = req.slice.slice_text;
    AnswerMarker marker = AnswerMarker::unmarked;
    std::string extracted = std::move(*final_text);
    if (req.marker_form) {
        auto m = split_answer_marker(extracted);
        marker = m.marker;
        extracted = std::move(m.answer);
        orch_log().info("inline orchestrator: draft answer {} for {}", answer_marker_name(marker),
                        req.marker_form->kind == MarkerForm::Kind::TarnwickLine ? "tarnwick_line" : "typed_draft");
        metrics["draft_answer"] = answer_marker_name(marker);
    }
    if (req.edit_instruction && extracted.find("<<<EDIT") != std::string::npos) {
        auto blocks_parsed = parse_edit_blocks(extracted);
        std::expected<std::string, std::string> patched =
            blocks_parsed ? apply_edit_blocks(trimmed(field_text), *blocks_parsed)
                          : std::expected<std::string, std::string>(std::unexpected(blocks_parsed.error()));
        if (!patched) {
            orch_log().warn("inline orchestrator: targeted edit blocks failed to apply: {}", patched.error());
            metrics["edit_blocks_failed"] = true;
            return std::unexpected(Error(std::string(kEditBlocksFailed)));
        }
        orch_log().info("inline orchestrator: {} targeted edit block(s) applied — {} streamed chars became a {}-char draft",
                        blocks_parsed->size(), count_utf8_chars(extracted), count_utf8_chars(*patched));
        metrics["edit_blocks"] = blocks_parsed->size();
        extracted = std::move(*patched);
    }
    std::string cleaned = normalize_answer(extracted);
    if (messaging) cleaned = strip_answer_preface(cleaned);
    if (cleaned.empty()) {
        orch_log().warn("inline orchestrator: empty cleaned text (final_text_chars={}); aborting",
                        count_utf8_chars(extracted));
        return std::unexpected(Error(std::string(kNoModelText)));
    }
    orch_log().info("inline orchestrator: final cleaned_chars={} final_text_chars={} chat_compose={}",
                    count_utf8_chars(cleaned), count_utf8_chars(extracted), messaging);

    const auto applicable = applicable_style_notes(pre.stated, req.field);
    std::string written = enforce_stated_specs(enforce_no_colon_rule(std::move(cleaned), applicable), applicable);
    mark_once(timer, "rule_enforcement_done");

    // An answer that is no rewrite of the slice is not written into the
    // field: the user is told and the field stays as it was.
    if (auto why = implausible_answer({field_text, written, req.slice.kind, marker, req.tarn_mode,
                                       req.edit_instruction.has_value()})) {
        orch_log().warn("inline orchestrator: the answer is not taken as a rewrite of the slice: {}", *why);
        metrics["answer_refused"] = *why;
        return std::unexpected(Error(std::string(kNotARewrite)));
    }
    std::string final_out = written;
    if (auto placed = place_beside_draft(field_text, written, marker, req.marker_form, svc.find_command)) {
        orch_log().info(
            "inline orchestrator: the user's draft stays as typed — {} written chars placed beside it ({} chars in all)",
            count_utf8_chars(written), count_utf8_chars(*placed));
        final_out = std::move(*placed);
    }
    if (cancel.stop_requested()) return cancelled();
    if (!req.edit_instruction && svc.learn_explicit) {
        const auto now_unix =
            std::chrono::duration_cast<std::chrono::seconds>(svc.now().time_since_epoch()).count();
        auto record = explicit_style_record(req.prior_attempts, req.typed_text, now_unix);
        if (style::has_standing_rule_phrase(record)) {
            orch_log().info("inline style-learn: explicit durable-style instruction — recording now");
            svc.learn_explicit(req.field, std::move(record), final_out);
        }
    }
    req.target->output = std::move(final_out);
    mark_once(timer, "orchestrator_done");
    return {};
}

std::uint64_t PromptSlot::record(std::string text) {
    MutexLock l(m_);
    last_ = Prompt{++seq_, std::move(text)};
    return seq_;
}

std::optional<PromptSlot::Prompt> PromptSlot::since(std::uint64_t since) const {
    MutexLock l(m_);
    if (!last_ || last_->seq <= since) return std::nullopt;
    return last_;
}

std::uint64_t PromptSlot::last_seq() const {
    MutexLock l(m_);
    return seq_;
}

}  // namespace tarnwick::gui::rewrite

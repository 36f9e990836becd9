// A finished transcript to where it goes: the field, the chat, the edit pad
// or the rewrite's instruction, with the salvage notice when it cannot be
// delivered and the delivery's report.
#include "gui/transcription/dictation_state.h"

namespace tarnwick::gui::transcription {

using namespace dictation_parts;

void Dictation::State::salvage(const std::string& transcript, const std::string& reason, const std::string& app,
                               const std::string& id) {
    const std::string trimmed(text::trim_ws(transcript));
    if (trimmed.empty()) return;
    analytics("transcription_salvaged",
              {{"session_id", id}, {"reason", reason}, {"text_chars", text::char_count(trimmed)}, {"focused_app", app}});
    notice(salvage_text(reason, app, trimmed));
}

void Dictation::State::drop_implausible(const std::string& id, std::uint64_t recording_ms, std::uint64_t chars,
                                        const std::string& app, const std::string& route) {
    txn_log().info("transcription finalize: id={} {} chars from {}ms of audio is more than anyone can say ({}) — dropping",
                   id, chars, recording_ms, route);
    analytics("transcription_dropped_implausible", {{"session_id", id},
                                                    {"recording_ms", recording_ms},
                                                    {"text_chars", chars},
                                                    {"focused_app", app},
                                                    {"route", route}});
}

void Dictation::State::report_delivery(const ActiveSession& s, const std::string& status) {
    const auto& c = *s.cells;
    const auto released = s.cells->released_instant();
    analytics("transcription_delivery",
              {{"session_id", s.session_id},
               {"outcome", delivery_outcome(status, s.edit_generation.has_value(), c.send_to_chat, s.spoken_instruction,
                                            c.chained)},
               {"release_to_delivery_ms", released ? nlohmann::json(ms_between(*released, now()))
                                                    : nlohmann::json(nullptr)},
               {"audio_dropped_frames", c.health->lost_frames.load()}});
    emit("tarnwick:transcription-done", {{"session_id", s.session_id}, {"status", status}});
}

std::vector<std::string> Dictation::State::vocabulary() {
    // The names the link last put into its prompt.
    return deps.vocabulary ? deps.vocabulary() : std::vector<std::string>{};
}

void Dictation::State::on_completion(const nlohmann::json& payload) {
    if (!payload.is_object() || !payload.contains("session_id") || !payload["session_id"].is_string() ||
        !payload.contains("transcript") || !payload["transcript"].is_string()) {
        txn_log().warn("[txn] completion: malformed payload (missing session_id or transcript)");
        return;
    }
    std::optional<std::uint64_t> first_delta;
    if (auto f = payload.find("first_delta_ms"); f != payload.end() && f->is_number_unsigned())
        first_delta = f->get<std::uint64_t>();
    finalize(payload["session_id"].get<std::string>(), payload["transcript"].get<std::string>(), first_delta);
}

void Dictation::State::finalize(const std::string& id, const std::string& transcript,
                                std::optional<std::uint64_t> first_delta) {
    const std::string trimmed(text::trim_ws(transcript));
    const auto names = vocabulary();
    const bool echo = !trimmed.empty() && vocab::is_prompt_echo(trimmed, names);
    const bool has_text = !trimmed.empty() && !echo;
    const auto chars = text::char_count(trimmed);
    if (auto q = take_pending(id)) {
        if (auto dir = queue_dir()) queue::remove_saved(*dir, id);
        bool claimed = false;
        if (has_text) {
            MutexLock lock(recent_mu);
            claimed = recent.claim(id);
        }
        if (!has_text || !claimed) {
            txn_log().info("transcription finalize: id={} has nothing left to deliver ({} chars) — dropped", id, chars);
            return;
        }
        if (q->recording_ms >= 1 && q->recording_ms <= 3999 && implausible_length(chars, q->recording_ms))
            drop_implausible(id, q->recording_ms, chars, q->app, "queued");
        else
            salvage(trimmed, "queued", q->app, id);
        return;
    }
    auto taken = take_active_if(id, false);
    if (!taken) {
        bool late = false;
        if (has_text) {
            MutexLock lock(recent_mu);
            late = recent.claim_watchdog(id);
        }
        if (late) {
            if (auto dir = queue_dir()) queue::remove_saved(*dir, id);
            txn_log().info("transcription finalize: id={} completed with no active press ({} chars) — handing the "
                           "transcript to chat",
                           id, chars);
            salvage(trimmed, "late_completion", "", id);
            return;
        }
        txn_log().info("transcription finalize: id={} has nothing left to deliver ({} chars) — dropped", id, chars);
        return;
    }
    const ActiveSession& s = *taken;
    {
        MutexLock lock(recent_mu);
        recent.claim(id);
    }
    if (s.cells->done.exchange(true)) return;
    release_recording();
    const bool chained = s.cells->chained, to_chat = s.cells->send_to_chat;
    const std::uint64_t recording_ms = s.cells->recording_ms;
    analytics("transcription_completed",
              {{"session_id", id},
               {"press_ms", recording_ms},
               {"recording_ms", recording_ms},
               {"first_delta_ms", first_delta ? nlohmann::json(*first_delta) : nlohmann::json(nullptr)},
               {"text_chars", chars},
               {"empty", trimmed.empty()},
               {"focused_app", s.focused_app},
               {"focused_role", s.focused_role},
               {"chained_to_tarnwick", chained}});
    report_delivery(s, route(s, trimmed, chars, recording_ms, chained, to_chat, echo));
}

std::string Dictation::State::route(const ActiveSession& s, const std::string& trimmed, std::size_t chars,
                                    std::uint64_t recording_ms, bool chained, bool to_chat, bool echo) {
    const auto& id = s.session_id;
    auto keep = [&](const char* reason) {
        salvage(trimmed, reason, s.focused_app, id);
        return std::string("error");
    };
    if (trimmed.empty()) {
        txn_log().info("transcription finalize: id={} empty transcript chain={} send_to_chat={}", id, chained, to_chat);
        return "empty";
    }
    if (echo) {
        txn_log().info("transcription finalize: id={} transcript is a vocabulary-prompt echo ({} chars) — dropping", id,
                       chars);
        analytics("transcription_dropped_prompt_echo",
                  {{"session_id", id}, {"recording_ms", recording_ms}, {"text_chars", chars}, {"focused_app", s.focused_app}});
        return "empty";
    }
    if (implausible_length(chars, recording_ms)) {
        if (recording_ms < 4000) {
            const char* label = s.edit_generation      ? "edit"
                                : s.spoken_instruction ? "instruction"
                                : to_chat              ? "chat"
                                : chained              ? "rewrite"
                                                       : "field";
            drop_implausible(id, recording_ms, chars, s.focused_app, label);
            return "empty";
        }
        return keep("implausible_length");
    }
    txn_log().info("transcription finalize: id={} text_chars={} pid={} chain={} send_to_chat={}", id, chars,
                   s.focused_pid, chained, to_chat);
    if (s.cells->recording_limit_hit) return keep("recording_limit");
    if (s.cells->health->stream_failed || s.cells->health->lost_frames >= 1) return keep("capture_degraded");
    if (s.edit_generation) {
        const auto now = deps.edit_panel_generation ? deps.edit_panel_generation() : std::nullopt;
        if (now && *now == *s.edit_generation && deps.edit_submit) {
            txn_log().info("transcription finalize: routing to edit mode (id={})", id);
            if (deps.edit_submit(trimmed, *s.edit_generation)) return "ok";
        }
        return keep("destination_changed");
    }
    if (s.destination_uncertain) return keep("destination_uncertain");
    if (to_chat) {
        if (!deps.open_chat) return keep("paste_failed");
        txn_log().info("transcription finalize: routing to chat (trigger=fn_voice_chat)");
        analytics("transcription_routed_to_chat", {{"session_id", id}, {"text_chars", chars}});
        deps.open_chat(trimmed);
        return "ok";
    }
    if (s.spoken_instruction || chained) {
        if (!s.target_token) return keep("destination_uncertain");
        DictatedRewrite req{s.spoken_instruction ? "tarnwick_voice_hold" : "transcription_chord", trimmed,
                            *s.target_token, s.focused_pid, s.frontmost_pid};
        if (s.spoken_instruction)
            txn_log().info("transcription finalize: applying the spoken instruction to the field (id={})", id);
        else
            txn_log().info("transcription chain: handing transcript directly to tarnwick (trigger=transcription_chord)");
        Result<void> r = deps.rewrite ? deps.rewrite(req) : Result<void>(fail("the rewrite is not available"));
        if (r) return "ok";
        const bool cancelled = deps.is_cancellation && deps.is_cancellation(r.error());
        if (!s.spoken_instruction) txn_log().warn("chained inline rewrite failed: {}", r.error().message());
        if (cancelled) return "cancelled";
        if (s.spoken_instruction) txn_log().warn("spoken instruction rewrite failed: {}", r.error().message());
        return keep("rewrite_failed");
    }
    auto pasted = deps.paste ? deps.paste(trimmed, s.target_token.value_or("")) : Result<void>(fail("no daemon"));
    if (!pasted) {
        const auto& e = pasted.error().message();
        txn_log().warn("transcription finalize: paste failed: {}", e);
        const auto lower = text::to_lower(e);
        if ((lower.find("secure input") != std::string::npos || lower.find("secure event input") != std::string::npos) &&
            deps.secure_input_notice)
            deps.secure_input_notice();
        analytics("transcription_paste_failed", {{"session_id", id}, {"reason", e}, {"focused_app", s.focused_app}});
        return keep("paste_failed");
    }
    return "ok";
}

}  // namespace tarnwick::gui::transcription

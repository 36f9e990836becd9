// A press of the dictation key (or the rewrite key's spoken hold) to a
// session: the checks before it starts, the link's answer, the session's
// recording.
#include "gui/transcription/dictation_state.h"

namespace tarnwick::gui::transcription {

using namespace dictation_parts;

bool Dictation::State::mark_press(Clock::time_point at) {
    if (!sw->enabled()) return false;
    if (deps.key_capture_active && deps.key_capture_active()) return false;
    press_in_progress = true;
    MutexLock lock(cells_mu);
    press_start_cell = at;
    return true;
}

void Dictation::State::press_begin(const PressIntent& intent, std::optional<Clock::time_point> at) {
    if (mark_press(at.value_or(now()))) begin_session(intent);
}

void Dictation::State::begin_session(const PressIntent& intent) {
    if (active_copy()) return;
    // One start at a time: a press that comes while a start is in flight
    // folds into it (kStartIdle -> kStartRunning, or -> kStartFolded).
    for (int state = start_state.load();;) {
        if (state == kStartIdle) {
            if (start_state.compare_exchange_weak(state, kStartRunning)) break;
        } else if (start_state.compare_exchange_weak(state, kStartFolded)) {
            txn_log().info("transcription press: session start already in flight — folding this press into it");
            return;
        }
    }
    for (PressIntent want = intent;; want = PressIntent{}) {
        auto err = start_session(want);
        if (err) {
            if (err->accidental)
                txn_log().info("transcription start: {}", err->text);
            else
                txn_log().warn("transcription start failed: {}", err->text);
        }
        int state = kStartRunning;
        if (start_state.compare_exchange_strong(state, kStartIdle)) {
            // A quick tap that started nothing leaves the next press free
            // to be a double tap's second one; a failed start ends any latch.
            if (err && !err->accidental) abort_hands_free("start_failed");
            return;
        }
        // Another press came while this start ran. Into a started
        // session it folded; after a tap that started nothing, it is a
        // press of its own and starts now (the second tap of a double
        // tap comes just so).
        // And after a refused start: the refusal is shown before the start
        // has wound down, and a user who reads it and presses again (in
        // another field, say) is owed a start of their own, not a press
        // folded into the one refused.
        if (err && still_held()) {
            if (!err->accidental) abort_hands_free("start_failed");
            start_state = kStartRunning;
            txn_log().info("transcription press: a press came while the last one's start gave up — starting for it");
            continue;
        }
        // The same when the session this start made is gone already: a
        // quick tap's release let go of it while the start was still
        // winding down, and the press that came after it (a double tap's
        // second, maybe latched by now) has no recording to fold into.
        if (!err && !active_copy() && still_held()) {
            start_state = kStartRunning;
            txn_log().info("transcription press: a press came after the last one's session ended — starting for it");
            continue;
        }
        start_state = kStartIdle;
        if (err && !err->accidental) abort_hands_free("start_failed");
        return;
    }
}

std::optional<StartError> Dictation::State::start_session(const PressIntent& intent) {
    const auto started_at = Clock::now();
    auto uuid = new_uuid_v4();
    if (!uuid) return StartError{uuid.error().message(), false};
    const std::string id = *uuid;
    emit("tarnwick:transcription-preparing", {{"session_id", id}});
    analytics("transcription_attempt_started", {{"session_id", id}});
    auto err = preflight(id, intent);
    const bool failed = err && !err->accidental;
    emit("tarnwick:transcription-prepared", {{"session_id", id}, {"failed", failed}});
    analytics("transcription_preparation_finished",
              {{"session_id", id}, {"duration_ms", ms_between(started_at, Clock::now())}, {"failed", failed}});
    if (failed) {
        const auto press_ms = last_hold_ms.load();
        if (press_ms < kQuickMs) {
            txn_log().info("transcription start: failure on a {}ms tap — no message ({})", press_ms, err->text);
        } else {
            const std::string key(text::truncate_chars(err->text, 60));
            bool show = true;
            {
                MutexLock lock(cooldown_mu);
                const auto now = Clock::now();
                auto it = cooldowns.find(key);
                if (it != cooldowns.end() && (now < it->second || now - it->second < std::chrono::seconds(1800)))
                    show = false;
                else
                    cooldowns[key] = now;
            }
            if (show)
                notice("Dictation could not start. " + err->text);
            else
                txn_log().info("transcription start: repeat failure within the notice cooldown — no message ({})",
                               err->text);
        }
    }
    return err;
}

auto Dictation::State::await_pipeline(const std::string& id) -> std::optional<LinkAnswer> {
    const auto deadline = Clock::now() + milliseconds(500);
    while (true) {
        if (auto p = current_pipeline()) {
            const bool online = p->handle.connect_before_press(deps.timing.press_connect_wait);
            return LinkAnswer{p->handle, online};
        }
        if (Clock::now() >= deadline) {
            txn_log().warn("transcription start: pipeline not ready after 500ms — press will be ignored");
            analytics("transcription_failed",
                      {{"session_id", id}, {"stage", "pipeline_ready"}, {"reason", "pipeline_not_ready"}});
            return std::nullopt;
        }
        std::this_thread::sleep_for(milliseconds(25));
    }
}

std::optional<StartError> Dictation::State::preflight(const std::string& id, const PressIntent& intent) {
    static const std::string kStill = "Voice dictation is still starting. Wait a moment and try again.";
    const auto pf_started = Clock::now();
    if (deps.blocked_reason)
        if (auto why = deps.blocked_reason()) return StartError{*why, false};
    auto cells = std::make_shared<SessionCells>();
    // The microphone opens now, at the press, beside the checks below: a
    // field read that takes seconds on a busy desktop costs none of the
    // user's first words. Until the press is let through, its audio stays
    // in memory and goes nowhere; a start that ends before it hands the
    // microphone to its session throws that audio away.
    struct MicAtPress {
        std::future<PressMic> pending;
        std::optional<PressMic> mic;
        bool handed = false;
        PressMic& get() {
            if (!mic) mic = pending.get();
            return *mic;
        }
        ~MicAtPress() {
            if (handed || (!mic && !pending.valid())) return;
            discard_press_mic(get());
        }
    };
    MicAtPress mic;
    {
        auto opened = std::make_shared<std::promise<PressMic>>();
        mic.pending = opened->get_future();
        if (!spawn("dictation microphone", [this, opened, health = cells->health](std::stop_token) {
                opened->set_value(open_press_mic(health));
            })) {
            mic.pending = {};
            return StartError{"dictation is stopping", true};
        }
    }
    // The link is waited for while the daemon tells where the text goes.
    auto answer = std::make_shared<std::promise<std::optional<LinkAnswer>>>();
    auto link_future = answer->get_future();
    if (!spawn("dictation await pipeline", [this, answer, id](std::stop_token) { answer->set_value(await_pipeline(id)); })) {
        // Dictation is stopping: no wait for the link runs, so nothing
        // would answer this one, and the stop waits for this press.
        // The start gives up quietly; the program is ending.
        return StartError{"dictation is stopping", true};
    }
    kick_queue_drain();
    // Dictated words go to the pad open now; a voice hold's words go where
    // its gesture said: the pad open when the hold fired, or the field.
    const bool instruction = intent.voice_hold && !intent.pad;
    std::optional<std::uint64_t> edit_panel =
        intent.voice_hold ? intent.pad : deps.edit_panel_generation ? deps.edit_panel_generation() : std::nullopt;
    DictationTarget target;
    bool uncertain = false;
    if (auto t = deps.focus_target ? deps.focus_target() : Result<DictationTarget>(fail("no daemon"))) {
        target = std::move(*t);
    } else {
        txn_log().warn("transcription start: inline_focus failed ({}); retaining transcript without automatic delivery",
                       t.error().message());
        uncertain = true;
    }
    const auto focus_ms = ms_between(pf_started, Clock::now());
    if (!uncertain && deps.is_password && deps.is_password(target)) {
        analytics("transcription_refused", {{"reason", "secure_text_field"}, {"focused_app", target.app}});
        return StartError{"focused element is a secure text field — voice dictation is disabled here", false};
    }
    bool writable = !uncertain && deps.is_text_entry && deps.is_text_entry(target);
    if (!uncertain && !writable && deps.foreground_info) {
        if (auto fg = deps.foreground_info()) {
            auto text_of = [&](const char* k) {
                return fg->is_object() && fg->contains(k) && (*fg)[k].is_string() ? (*fg)[k].get<std::string>()
                                                                                   : std::string();
            };
            if (deps.is_google_docs && deps.is_google_docs(text_of("url"), text_of("window_title"))) {
                txn_log().info("transcription start: treating Google Docs foreground as writable despite accessible role {}",
                               target.role);
                writable = true;
            }
        } else {
            txn_log().warn("transcription start: foreground_info failed ({})", fg.error().message());
        }
    }
    std::optional<LinkAnswer> link;
    if (link_future.wait_for(milliseconds(0)) == std::future_status::ready) {
        link = link_future.get();
    } else if (auto p = current_pipeline()) {
        // The wait has not answered yet; a link that is connected now is
        // the answer it would give at once.
        link = LinkAnswer{p->handle, p->handle.status().connected};
    } else {
        link = link_future.get();
    }
    if (!link) return StartError{kStill, false};
    if (!link->online) {
        txn_log().warn("transcription start: id={} socket not ready — recording now, sending once it connects", id);
        analytics("transcription_recording_offline", {{"session_id", id}});
    }
    const auto total_ms = ms_between(pf_started, Clock::now());
    if (total_ms > 500)
        txn_log().info("transcription start: preflight ready id={} total_ms={} focus_ms={} ws_after_focus_ms={}", id,
                       total_ms, focus_ms, total_ms > focus_ms ? total_ms - focus_ms : 0);
    if (!still_held()) {
        const auto held = last_hold_ms.load();
        if (held < kQuickMs) {
            txn_log().info("transcription start: id={} {}ms tap released before ready — ignored as accidental", id, held);
            analytics("transcription_tap_ignored", {{"session_id", id}, {"press_ms", held}});
            return StartError{"dictation key tapped, not held", true};
        }
        txn_log().info("transcription start: id={} press released while waiting for ws — aborting", id);
        analytics("transcription_released_before_ready", {{"session_id", id}});
        return StartError{"Hold the dictation key until you hear the ready sound, then speak.", false};
    }
    std::string destination;
    if (edit_panel)
        destination = "edit";
    else if (uncertain)
        destination = "recovery";
    else if (!writable)
        destination = "chat";
    else if (!target.token)
        destination = "recovery";
    else if (instruction)
        destination = "instruction";
    else
        destination = "field";
    const bool spoken_instruction = destination == "instruction";
    bool chord = false;
    {
        MutexLock lock(active_mu);
        // A hold of the rewrite key itself (a voice hold) is no chord
        // with it.
        chord = chord_before_session.exchange(false) || (!voice_hold && rewrite_key_held());
        ActiveSession s;
        s.edit_generation = edit_panel;
        s.session_id = id;
        s.focused_app = target.app;
        s.focused_role = target.role;
        s.target_token = target.token;
        {
            MutexLock c(cells_mu);
            s.pressed_at = press_start_cell.value_or(now());
        }
        s.cells = cells;
        cells->chained = chord && !spoken_instruction;
        cells->send_to_chat = !writable;
        s.focused_pid = target.pid;
        s.frontmost_pid = target.frontmost_pid;
        s.spoken_instruction = spoken_instruction;
        s.destination_uncertain = uncertain;
        s.offline_at_start = !link->online;
        active = std::move(s);
    }
    if (chord)
        txn_log().info("transcription chord: dictation key+Tarnwick modifier detected at session start — will fire tarnwick on release");
    analytics("transcription_press_started",
              {{"session_id", id}, {"focused_app", target.app}, {"role", target.role}, {"chord_held", chord}});
    auto p = current_pipeline();
    if (!p) {
        txn_log().warn("transcription start: pipeline not ready yet — press will be lost");
        cancel_active("pipeline_not_ready");
        return StartError{kStill, false};
    }
    if (link->online) {
        if (auto r = link->handle->start_press(id); !r) {
            txn_log().warn("transcription start: failed to enqueue ws press start: {}", r.error().message());
            analytics("transcription_failed", {{"session_id", id}, {"stage", "ws_start"}, {"reason", "ws_start_failed"}});
            cancel_active("ws_start_failed");
            return StartError{"Voice dictation couldn't start. Check your connection and try again.", false};
        }
    }
    auto& opened = mic.get();
    if (!opened.capture) {
        txn_log().warn("[txn] capture session could not be opened: {}", opened.capture.error().message());
        if (auto r = link->handle->clear_press(id); !r)
            txn_log().warn("transcription start: failed to clear ws press after audio error: {}", r.error().message());
        analytics("transcription_failed", {{"session_id", id}, {"stage", "audio_open"}, {"reason", "audio_open_failed"}});
        cancel_active("audio_open_failed");
        return StartError{"audio open: " + opened.capture.error().message(), false};
    }
    if (opened.pipeline != p || current_pipeline() != p) {
        txn_log().warn("transcription start: pipeline disappeared after audio open");
        (void)link->handle->clear_press(id);
        cancel_active("pipeline_not_ready");
        return StartError{"Voice dictation stopped unexpectedly. Wait a moment and try again.", false};
    }
    {
        MutexLock lock(p->capture_mu);
        if (p->capture) p->capture->stop();
        p->capture = std::move(*opened.capture);
        mic.handed = true;
    }
    {
        MutexLock lock(cells->mu);
        cells->recording_started_at = opened.opened_at;
    }
    go_live(*p, link->online);
    // The tap that made this session may have come up while the
    // microphone opened, its release ending the session: the microphone
    // closes again and nothing is announced. A press that folded into
    // this start is then a press of its own (see press_begin).
    if (cells->released) {
        txn_log().info("transcription start: id={} ended by its release during init — closing the microphone", id);
        if (auto c = p->take_capture()) c->stop();
        (void)link->handle->clear_press(id);
        return StartError{"dictation key tapped, not held", true};
    }
    if (!still_held()) {
        txn_log().info("transcription start: id={} press released during init — aborting before start emit", id);
        if (auto c = p->take_capture()) c->stop();
        (void)link->handle->clear_press(id);
        analytics("transcription_dropped_too_short",
                  {{"session_id", id}, {"recording_ms", 0}, {"threshold_ms", 500}, {"phase", "released_during_init"}});
        cancel_active("released_during_init");
        return std::nullopt;
    }
    spawn("dictation audio watch", [this, id](std::stop_token st) { watch_press_audio(id, st); });
    cue("ready");
    analytics("transcription_capture_ready", {{"session_id", id},
                                              {"preparation_ms", ms_between(pf_started, Clock::now())},
                                              {"destination", destination},
                                              {"online", link->online}});
    const char* resource = std::getenv("AZURE_REALTIME_RESOURCE");
    emit("tarnwick:transcription-start", {{"session_id", id},
                                          {"destination", destination},
                                          {"focused_app", target.app},
                                          {"resource", resource && text::is_valid_utf8(resource) ? resource : "tarnwick-realtime"},
                                          {"deployment", ws::deployment_name()},
                                          {"hands_free", latch_stamp != 0}});
    txn_log().info("transcription start: id={} app={} role={} pid={}", id, target.app, target.role, target.pid);
    return std::nullopt;
}

}  // namespace tarnwick::gui::transcription

// How a press and its session end: a cancel, a release that commits the
// recording or sets it aside, the replay of retained audio on a fresh link,
// and the watchdog that ends a session whose transcript never came.
#include "gui/transcription/dictation_state.h"

namespace tarnwick::gui::transcription {

using namespace dictation_parts;

std::optional<ActiveSession> Dictation::State::take_active_if(const std::string& id, bool watchdog) {
    MutexLock lock(active_mu);
    if (!active || active->session_id != id) return std::nullopt;
    {
        MutexLock r(recent_mu);
        recent.note(id, watchdog);
    }
    latch_stamp = 0;
    auto out = std::move(active);
    active.reset();
    return out;
}

void Dictation::State::cancel_session(const std::string& id, const std::string& reason) {
    auto taken = take_active_if(id, false);
    if (taken && !taken->cells->done.exchange(true))
        txn_log().info("transcription cancel (server-side): id={} reason={}", id, reason);
}

void Dictation::State::cancel_active(const std::string& reason) {
    chord_latch = false;
    double_tap = false;
    std::optional<ActiveSession> taken;
    {
        MutexLock lock(active_mu);
        if (active) {
            MutexLock r(recent_mu);
            recent.note(active->session_id, false);
        }
        taken = std::move(active);
        active.reset();
    }
    if (taken && !taken->cells->done.exchange(true))
        txn_log().info("transcription cancel (server-side): reason={}", reason);
}

void Dictation::State::cancel_command(const std::string& id, const std::optional<std::string>& reason) {
    auto p = current_pipeline();
    auto taken = take_active_if(id, false);
    if (!taken) return;
    taken->cells->done = true;
    press_in_progress = false;
    chord_latch = false;
    if (p) {
        if (auto c = p->take_capture()) c->stop();
        (void)p->handle.clear_press(id);
    }
    emit("tarnwick:transcription-done", {{"session_id", id}, {"status", "cancelled"}});
    analytics("transcription_delivery", {{"session_id", id}, {"outcome", "cancelled"}});
    txn_log().info("transcription cancelled: id={} reason={}", id, debug_text(reason));
}

StopOutcome Dictation::State::stop_press(const ActiveSession& s, std::optional<Clock::time_point> released_at) {
    auto ended = end_press(s, released_at.value_or(now()));
    if (!ended) return StopOutcome::AlreadyReleased;
    return finish_press(s, std::move(*ended));
}

auto Dictation::State::end_press(const ActiveSession& s, Clock::time_point released_at) -> std::optional<EndedPress> {
    const auto& id = s.session_id;
    auto& c = *s.cells;
    if (c.released.exchange(true)) {
        txn_log().info("transcription stop: id={} already committed — ignoring duplicate release", id);
        return std::nullopt;
    }
    {
        MutexLock lock(c.mu);
        if (!c.released_at) c.released_at = released_at;
    }
    latch_stamp = 0;
    EndedPress e;
    const auto started = c.started();
    e.recording_ms = started ? ms_between(*started, released_at) : 0;
    c.recording_ms = e.recording_ms;
    // Too short is a key held under the minimum by the keys' own times, or
    // a press that ended before its recording was handed to it; the
    // recording itself runs from the press, however late a busy machine
    // let the session start.
    e.held_ms = ms_between(s.pressed_at, released_at);
    e.too_short = !started || e.held_ms < kMinPressMs;
    if (e.too_short) cancel_session(id, "too_short");
    e.pipeline = current_pipeline();
    if (e.pipeline) e.capture = e.pipeline->take_capture();
    return e;
}

StopOutcome Dictation::State::finish_press(const ActiveSession& s, EndedPress e) {
    const auto& id = s.session_id;
    const std::uint64_t recording_ms = e.recording_ms;
    const bool too_short = e.too_short;
    std::uint32_t peak = UINT32_MAX;
    auto p = e.pipeline;
    if (e.capture) e.capture->stop();
    if (p) peak = p->meters->peak;
    std::this_thread::sleep_for(milliseconds(60));
    if (too_short) {
        txn_log().info("transcription stop: id={} held_ms={} recording_ms={} below {}ms gate — dropping", id, e.held_ms,
                       recording_ms, kMinPressMs);
        if (p)
            if (auto r = p->handle.clear_press(id); !r)
                txn_log().warn("transcription stop: failed to clear too-short ws press: {}", r.error().message());
        analytics("transcription_dropped_too_short",
                  {{"session_id", id}, {"recording_ms", recording_ms}, {"threshold_ms", 500}});
        return StopOutcome::Dropped;
    }
    if (peak < kSilencePeak) {
        txn_log().info("transcription stop: id={} recording_ms={} peak={} below {} — silent press, dropping", id,
                       recording_ms, peak, kSilencePeak);
        cancel_session(id, "silent");
        if (p)
            if (auto r = p->handle.clear_press(id); !r)
                txn_log().warn("transcription stop: failed to clear silent ws press: {}", r.error().message());
        analytics("transcription_dropped_silent", {{"session_id", id},
                                                   {"recording_ms", recording_ms},
                                                   {"peak_x10000", peak},
                                                   {"threshold_x10000", kSilencePeak}});
        return StopOutcome::Dropped;
    }
    p = current_pipeline();
    std::string reason;
    std::uint64_t gap = 0;
    if (!p) {
        reason = "pipeline not ready";
    } else {
        gap = p->handle.shared().gap_frames.exchange(0);
        if (s.offline_at_start) {
            reason = "recorded offline";
        } else if (gap > 0) {
            reason = std::to_string(gap) + " audio frame(s) never reached the socket — live stream is gapped";
        } else if (auto r = p->handle.commit_press(id); !r) {
            reason = r.error().message();
        }
    }
    if (reason.empty()) {
        cue("processing");
        const auto timeout = completion_timeout_ms(recording_ms, completion_floor_ms());
        emit("tarnwick:transcription-processing", {{"session_id", id}, {"timeout_ms", timeout}});
        start_completion_watchdog(id, milliseconds(timeout));
        return StopOutcome::Committed;
    }
    txn_log().warn("transcription stop: live commit not possible for id={}: {} — replaying retained audio", id, reason);
    if (gap == 0 && !s.offline_at_start && p) (void)p->handle.clear_press(id);
    const auto replay_wait = s.offline_at_start ? deps.timing.replay_wait_offline : deps.timing.replay_wait;
    emit("tarnwick:transcription-processing",
         {{"session_id", id},
          {"timeout_ms", completion_timeout_ms(recording_ms, completion_floor_ms()) + static_cast<std::uint64_t>(replay_wait.count())}});
    cue("processing");
    if (replay_retained_audio(replay_wait, id, !s.offline_at_start)) return StopOutcome::Committed;
    const bool saved = save_offline(s, s.offline_at_start ? "offline_at_start" : "commit_failed", recording_ms);
    analytics("transcription_failed", {{"session_id", id},
                                       {"stage", "ws_commit"},
                                       {"reason", reason},
                                       {"dropped_frames", gap},
                                       {"queued", saved}});
    cancel_active("queued_offline");
    // A recording that could not be kept is not reported as done well.
    emit("tarnwick:transcription-done", {{"session_id", id}, {"status", saved ? "ok" : "error"}});
    return StopOutcome::QueuedOffline;
}

void Dictation::State::watch_press_audio(const std::string& id, std::stop_token st) {
    while (sleep_unless_stopped(st, milliseconds(100))) {
        auto s = active_copy();
        if (!s || s->session_id != id) return;
        if (s->cells->released) return;
        auto& h = *s->cells->health;
        if (!h.stream_failed && h.lost_frames <= 24) continue;
        if (auto e = h.take_error()) txn_log().warn("microphone stream error: {}", *e);
        emit("tarnwick:transcription-stop", {{"session_id", id}});
        notice("The microphone stopped or some audio was lost. Any partial dictation will be saved for you to review.");
        stop_press(*s);
        return;
    }
}

bool Dictation::State::replay_retained_audio(milliseconds wait, const std::string& id, bool fresh_socket) {
    std::uint64_t recording_ms = 0;
    std::string app;
    {
        MutexLock lock(active_mu);
        if (!active || active->session_id != id || active->cells->replay_started.exchange(true)) return false;
        recording_ms = active->cells->recording_ms;
        app = active->focused_app;
    }
    auto p = current_pipeline();
    if (!p) return false;
    auto samples = copy_recording();
    if (samples.empty()) return false;
    const std::uint64_t audio_ms = samples.size() * 1000 / 24000;
    txn_log().warn("transcription: replaying {}ms of retained audio for {} after {}s (fresh_socket={})", audio_ms, id,
                   recording_ms / 1000, fresh_socket);
    analytics("transcription_replayed", {{"session_id", id},
                                         {"recording_ms", recording_ms},
                                         {"audio_ms", audio_ms},
                                         {"focused_app", app},
                                         {"fresh_socket", fresh_socket}});
    const auto timeout = wait + milliseconds(completion_timeout_ms(audio_ms, completion_floor_ms()));
    emit("tarnwick:transcription-processing", {{"session_id", id}, {"timeout_ms", timeout.count()}, {"replay", true}});
    const bool socket = fresh_socket ? p->handle.fresh_socket(wait) : p->handle.connect_before_press(wait);
    if (!socket) {
        txn_log().warn("transcription: replay of {} abandoned — no socket came up", id);
        return false;
    }
    if (auto r = p->handle.start_press(id); !r) {
        txn_log().warn("transcription: replay of {} abandoned — start_press failed: {}", id, r.error().message());
        return false;
    }
    for (std::size_t off = 0; off < samples.size(); off += 24000) {
        std::vector<std::int16_t> chunk(samples.begin() + static_cast<std::ptrdiff_t>(off),
                                        samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), off + 24000)));
        if (auto r = p->handle.send_audio(std::move(chunk)); !r) {
            txn_log().warn("transcription: replay of {} abandoned — audio send failed: {}", id, r.error().message());
            (void)p->handle.clear_press(id);
            return false;
        }
    }
    if (auto r = p->handle.commit_press(id); !r) {
        txn_log().warn("transcription: replay of {} abandoned — commit failed: {}", id, r.error().message());
        return false;
    }
    txn_log().info("transcription: replay of {} committed ({}ms) — waiting up to {}s", id, audio_ms,
                   std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    start_completion_watchdog(id, timeout);
    return true;
}

void Dictation::State::start_completion_watchdog(const std::string& id, milliseconds timeout) {
    spawn("dictation watchdog", [this, id, timeout](std::stop_token st) {
        if (!sleep_unless_stopped(st, timeout)) return;
        if (replay_retained_audio(deps.timing.replay_wait, id, true)) return;
        std::optional<ActiveSession> copy;
        {
            MutexLock lock(active_mu);
            if (active && active->session_id == id) copy = active;
        }
        const bool saved = copy && save_offline(*copy, "no_completion", copy->cells->recording_ms);
        auto taken = take_active_if(id, true);
        if (!taken) return;
        if (saved) {
            emit("tarnwick:transcription-done", {{"session_id", id}, {"status", "ok"}});
            txn_log().info("transcription: press {} queued for a later transcription (no completion)", id);
            return;
        }
        txn_log().warn("transcription: press {} timed out waiting for completion ({}s, recording_ms={})", id,
                       std::chrono::duration_cast<std::chrono::seconds>(timeout).count(),
                       taken->cells->recording_ms.load());
        analytics("transcription_failed", {{"session_id", id},
                                           {"stage", "completion_timeout"},
                                           {"reason", "completion_timeout"},
                                           {"recording_ms", taken->cells->recording_ms.load()},
                                           {"timeout_ms", timeout.count()},
                                           {"focused_app", taken->focused_app}});
        emit("tarnwick:transcription-done", {{"session_id", id}, {"status", "error"}});
    });
}

}  // namespace tarnwick::gui::transcription

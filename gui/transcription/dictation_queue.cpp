// Recordings kept while the transcription service could not be reached, and
// the drain that sends them once it can.
#include "gui/transcription/dictation_state.h"

namespace tarnwick::gui::transcription {

using namespace dictation_parts;

bool Dictation::State::save_offline(const ActiveSession& s, const std::string& reason, std::uint64_t recording_ms) {
    auto samples = copy_recording();
    if (samples.empty()) return false;
    queue::QueuedMeta m;
    m.session_id = s.session_id;
    m.recorded_at = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    m.app = s.focused_app;
    m.recording_ms = recording_ms;
    m.reason = reason;
    auto dir = queue_dir();
    Result<void> r = dir ? queue::save(*dir, m, samples) : Result<void>(fail("no log dir"));
    if (!r) {
        txn_log().warn("[txn] queue: could not save dictation: {}", r.error().message());
        notice("No connection right now and the dictation could not be saved. Sorry, those words are lost.");
        return false;
    }
    notice("No connection right now, so your dictation is saved. Tarnwick will transcribe it and put it here as soon "
           "as it is back online.");
    analytics("transcription_queued",
              {{"session_id", s.session_id}, {"recording_ms", recording_ms}, {"reason", reason}, {"focused_app", s.focused_app}});
    kick_queue_drain();
    return true;
}

std::optional<queue::QueuedMeta> Dictation::State::take_pending(const std::string& id) {
    MutexLock lock(pending_mu);
    auto it = pending_replays.find(id);
    if (it == pending_replays.end()) return std::nullopt;
    auto out = std::move(it->second);
    pending_replays.erase(it);
    return out;
}

void Dictation::State::set_aside_broken(const std::filesystem::path& dir,
                                        const std::vector<std::filesystem::path>& broken) {
    for (const auto& p : broken) {
        auto moved = queue::set_aside(dir, p);
        if (!moved) {
            drain_log().warn("[txn] queue: could not set {} aside: {}", p.filename().string(), moved.error().message());
            continue;
        }
        drain_log().warn("[txn] queue: {} cannot be read — kept in {}", p.filename().string(), moved->parent_path().string());
        bool first = false;
        {
            MutexLock lock(aside_mu);
            first = reported_aside.insert(p.stem().string()).second;
        }
        if (first)
            notice("A saved dictation could not be read, so it was not transcribed. It is kept in " +
                   moved->parent_path().string() + ".");
    }
}

void Dictation::State::kick_queue_drain() {
    auto dir = queue_dir();
    if (!dir) return;
    const auto listing = queue::list(*dir);
    if (!listing.broken.empty()) set_aside_broken(*dir, listing.broken);
    if (listing.items.empty()) return;
    if (drain_running.exchange(true)) return;
    spawn("dictation queue drain", [this](std::stop_token st) {
        drain(st);
        drain_running = false;
    });
}

void Dictation::State::drain(std::stop_token st) {
    std::uint32_t failures = 0;
    while (!st.stop_requested()) {
        auto dir = queue_dir();
        if (!dir) return;
        auto listing = queue::list(*dir);
        if (!listing.broken.empty()) set_aside_broken(*dir, listing.broken);
        if (listing.items.empty()) return;
        auto link = ws::Link::start(link_deps());
        auto h = link->handle();
        // Waited for in short steps, so a shut-down is not held up.
        bool connected = false;
        for (milliseconds waited{0}; !connected && waited < deps.timing.drain_connect_wait && !st.stop_requested();
             waited += milliseconds(1000))
            connected = h.connect_before_press(std::min(milliseconds(1000), deps.timing.drain_connect_wait - waited));
        if (st.stop_requested()) return;
        if (!connected) {
            link.reset();
            if (++failures > 29) {
                drain_log().info("[txn] queue: drain giving up for now — no connection");
                return;
            }
            if (!sleep_unless_stopped(st, deps.timing.drain_pause)) return;
            continue;
        }
        failures = 0;
        for (auto& r : listing.items) {
            if (st.stop_requested()) return;
            bool delivered = false;
            {
                MutexLock lock(recent_mu);
                delivered = recent.was_claimed(r.session_id);
            }
            if (delivered) {
                drain_log().info("[txn] queue: {} was delivered while it waited — dropping the saved copy", r.session_id);
                queue::remove_saved(*dir, r.session_id);
                continue;
            }
            auto samples = queue::read_samples(*dir, r.session_id);
            if (!samples) {
                set_aside_broken(*dir, {*dir / (r.session_id + ".json")});
                continue;
            }
            if (r.attempts > 4) {
                drain_log().warn("[txn] queue: {} abandoned after {} attempts", r.session_id, r.attempts);
                notice("A saved dictation could not be transcribed after several tries and has been dropped. Sorry about that.");
                analytics("transcription_queue_abandoned", {{"session_id", r.session_id}, {"attempts", r.attempts}});
                queue::remove_saved(*dir, r.session_id);
                continue;
            }
            ++r.attempts;
            (void)queue::update(*dir, r);
            const std::uint64_t audio_ms = samples->size() * 1000 / 24000;
            {
                MutexLock lock(pending_mu);
                pending_replays[r.session_id] = r;
            }
            std::optional<std::string> error;
            if (auto s = h.start_press(r.session_id); !s) error = s.error().message();
            for (std::size_t off = 0; !error && off < samples->size(); off += 24000) {
                std::vector<std::int16_t> chunk(
                    samples->begin() + static_cast<std::ptrdiff_t>(off),
                    samples->begin() + static_cast<std::ptrdiff_t>(std::min(samples->size(), off + 24000)));
                if (auto s = h.send_audio(std::move(chunk)); !s) error = s.error().message();
            }
            if (!error)
                if (auto s = h.commit_press(r.session_id); !s) error = s.error().message();
            if (error) {
                drain_log().warn("[txn] queue: {} send failed: {}", r.session_id, *error);
                take_pending(r.session_id);
                break;
            }
            const auto deadline = Clock::now() + milliseconds(completion_timeout_ms(audio_ms, completion_floor_ms())) + std::chrono::seconds(10);
            while (true) {
                if (!sleep_unless_stopped(st, milliseconds(500))) return;
                bool waiting = false;
                {
                    MutexLock lock(pending_mu);
                    waiting = pending_replays.contains(r.session_id);
                }
                if (!waiting) {
                    analytics("transcription_queue_drained",
                              {{"session_id", r.session_id}, {"attempts", r.attempts}, {"audio_ms", audio_ms}});
                    break;
                }
                if (Clock::now() >= deadline) {
                    drain_log().warn("[txn] queue: {} got no completion — will retry later", r.session_id);
                    take_pending(r.session_id);
                    break;
                }
            }
        }
        link.reset();
        dir = queue_dir();
        if (!dir || queue::list(*dir).items.empty()) return;
        if (!sleep_unless_stopped(st, deps.timing.drain_pause)) return;
    }
}

}  // namespace tarnwick::gui::transcription

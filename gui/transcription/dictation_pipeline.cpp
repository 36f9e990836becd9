// The realtime link and the microphone of one run's dictation: started and
// stopped with the dictation switch, the frames pumped to the link, the level
// shown while a press records, and the recording a press keeps.
#include "gui/transcription/dictation_state.h"

namespace tarnwick::gui::transcription {

using namespace dictation_parts;

void Dictation::State::reconcile() {
    spawn("dictation reconcile", [this](std::stop_token) {
        MutexLock r(reconcile_mu);
        const bool on = sw->enabled() && !stopping;
        const bool running = current_pipeline() != nullptr;
        if (on == running) return;
        if (on) {
            start_pipeline();
        } else {
            std::shared_ptr<Pipeline> p;
            {
                MutexLock lock(pipeline_mu);
                p = std::move(pipeline);
            }
            if (p) {
                p->teardown();
                txn_log().info("[txn] pipeline stopped (ws torn down, mic released)");
            }
            if (latch_stamp != 0) {
                ends_latch = false;
                abort_hands_free("pipeline_stopped");
                cancel_active("pipeline_stopped");
            }
        }
    });
}

void Dictation::State::start_pipeline() {
    auto p = std::make_shared<Pipeline>();
    p->link = ws::Link::start(link_deps());
    p->handle = p->link->handle();
    spawn("dictation audio pump", [this, p](std::stop_token) { audio_pump(p); });
    spawn("dictation level", [this, p](std::stop_token) { level_emitter(p); });
    std::shared_ptr<Pipeline> stale;
    {
        MutexLock lock(pipeline_mu);
        stale = std::exchange(pipeline, p);
    }
    if (stale) stale->teardown();
    txn_log().info("[txn] pipeline started (ws link, audio pump, level emitter); the microphone opens for each press");
    if (auto r = audio::prepare(); !r) txn_log().warn("[txn] the audio layer could not start: {}", r.error().message());
    kick_queue_drain();
}

void Dictation::State::audio_pump(std::shared_ptr<Pipeline> p) {
    while (auto frame = p->frames->pop(p->tasks.get_token())) {
        bool send = false;
        {
            MutexLock lock(p->recording->mu);
            if (!p->recording->keep) continue;
            if (p->recording->samples.size() + frame->size() <= kRecordingCap)
                p->recording->samples.insert(p->recording->samples.end(), frame->begin(), frame->end());
            send = p->live;
        }
        if (!send) continue;
        if (!p->handle.try_send_audio(std::move(*frame))) ++p->handle.shared().gap_frames;
    }
    if (!p->tasks.stop_requested()) txn_log().warn("[txn] audio pump: capture channel closed");
}

PressMic Dictation::State::open_press_mic(const std::shared_ptr<audio::CaptureHealth>& health) {
    PressMic mic;
    const auto deadline = Clock::now() + milliseconds(500);
    while (!(mic.pipeline = current_pipeline())) {
        if (Clock::now() >= deadline || stopping) return mic;
        std::this_thread::sleep_for(milliseconds(25));
    }
    auto& p = *mic.pipeline;
    // Frames an earlier press's capture left are not this press's.
    p.frames->clear();
    {
        MutexLock lock(p.recording->mu);
        p.live = false;
        p.recording->keep = true;
        std::vector<std::int16_t>().swap(p.recording->samples);
    }
    const auto options = deps.capture_options ? deps.capture_options() : audio::CaptureOptions{};
    mic.capture = audio::Capture::start(options, p.frames, p.meters, health);
    if (!mic.capture) {
        txn_log().warn("transcription start: mic open failed ({}) — retrying once", mic.capture.error().message());
        std::this_thread::sleep_for(milliseconds(300));
        mic.capture = audio::Capture::start(options, p.frames, p.meters, health);
    }
    mic.opened_at = now();
    return mic;
}

void Dictation::State::discard_press_mic(PressMic& mic) {
    if (mic.capture && *mic.capture) (*mic.capture)->stop();
    mic.capture = fail("discarded");
    if (!mic.pipeline) return;
    auto& p = *mic.pipeline;
    // The capture has stopped: what it put in the queue and what the pump
    // recorded of it go, and a frame the pump holds is dropped when it
    // comes to the recording.
    p.frames->clear();
    MutexLock lock(p.recording->mu);
    p.recording->keep = false;
    std::vector<std::int16_t>().swap(p.recording->samples);
}

void Dictation::State::go_live(Pipeline& p, bool online) {
    MutexLock lock(p.recording->mu);
    if (online) {
        // Sent while the pump waits on the recording, so no later frame
        // goes ahead of the audio before it; in the capture's own 10 ms
        // frames, as the live ones go, waiting for room in the link's
        // queue (the capture's queue holds the frames meanwhile).
        bool lost = false;
        // Read through the recording, not a reference to its samples, so
        // the lock analysis sees each read under the recording's lock.
        const std::size_t kept = p.recording->samples.size();
        for (std::size_t off = 0; off < kept; off += audio::kFrameSamples) {
            const auto end = std::min(kept, off + audio::kFrameSamples);
            if (!lost) {
                std::vector<std::int16_t> frame(p.recording->samples.begin() + static_cast<std::ptrdiff_t>(off),
                                                p.recording->samples.begin() + static_cast<std::ptrdiff_t>(end));
                lost = !p.handle.send_audio(std::move(frame));
            }
            if (lost) ++p.handle.shared().gap_frames;
        }
    }
    p.live = online;
}

void Dictation::State::level_emitter(std::shared_ptr<Pipeline> p) {
    std::uint32_t last_sent = 0;
    const auto stop = p->tasks.get_token();
    while (!stop.stop_requested()) {
        const std::uint32_t level = p->meters->level;
        if (level == 0 && last_sent == 0) {
            // Nothing to show: look again a little later.
            if (!sleep_unless_stopped(stop, deps.timing.level_tick * 4)) return;
            continue;
        }
        last_sent = level;
        const auto id = active_copy();
        emit("tarnwick:transcription-level",
             {{"level", static_cast<double>(static_cast<float>(level) / 1000.0f)},
              {"session_id", id ? nlohmann::json(id->session_id) : nlohmann::json(nullptr)}});
        if (!sleep_unless_stopped(stop, deps.timing.level_tick)) return;
    }
}

void Dictation::State::release_recording() {
    if (auto p = current_pipeline()) {
        MutexLock lock(p->recording->mu);
        std::vector<std::int16_t>().swap(p->recording->samples);
    }
}

std::vector<std::int16_t> Dictation::State::copy_recording() {
    auto p = current_pipeline();
    if (!p) return {};
    MutexLock lock(p->recording->mu);
    return p->recording->samples;
}

void Dictation::State::abort_hands_free(const std::string& reason) {
    chord_latch = false;
    double_tap = false;
    if (latch_stamp.exchange(0) == 0) return;
    txn_log().info("[txn] hands-free: aborted ({})", reason);
    emit("tarnwick:transcription-stop", {{"session_id", ""}});
}

}  // namespace tarnwick::gui::transcription

#include "gui/transcription/dictation.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <span>

#include "base/debug_text.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "platform/fed_keys.h"
#include "platform/input.h"

namespace tarnwick::gui::transcription {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const auto& txn_log() {
    static const auto l = log::get("tarnwick_lib::transcription");
    return l;
}
const auto& poll_log() {
    static const auto l = log::get("tarnwick_lib::transcription::fn_poll");
    return l;
}
const auto& drain_log() {
    static const auto l = log::get("tarnwick_lib::transcription::queue");
    return l;
}

constexpr std::size_t kRecordingCap = 9600000;  // 400 s at 24 kHz
constexpr std::uint64_t kMinPressMs = 500;
constexpr std::uint32_t kSilencePeak = 40;
constexpr std::uint64_t kQuickMs = 250;
constexpr std::uint64_t kDoubleTapMs = 450;

std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
    return to > from ? static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(to - from).count()) : 0;
}

// The modifier keys by code (fn, left/right Alt, left/right Super,
// left/right Shift, left/right Control): their names and log names; the key
// polled for each is platform::kModifierRow's.
constexpr std::string_view kModifierNames[9] = {"fn",         "left_option", "right_option", "left_command", "right_command",
                                                "left_shift", "right_shift", "left_control", "right_control"};
constexpr std::string_view kModifierDebug[9] = {"Fn",        "LeftAlt", "RightAlt", "LeftSuper", "RightSuper",
                                                "LeftShift", "RightShift", "LeftControl", "RightControl"};
constexpr std::uint8_t kLeftControl = 7;

// The keys that spoil a hold of the dictation key when they go down with it.
}  // namespace

std::uint64_t completion_timeout_ms(std::uint64_t recording_ms) {
    return std::min<std::uint64_t>(recording_ms / 4 + 12000, 45000);
}

bool implausible_length(std::uint64_t text_chars, std::uint64_t recording_ms) {
    return recording_ms != 0 && text_chars > 60 + recording_ms * 30 / 1000;
}

std::string salvage_text(const std::string& reason, const std::string& app, const std::string& transcript) {
    const std::string suffix = app.empty() ? "" : " into " + app;
    std::string intro;
    if (reason == "queued")
        intro = "Back online — here is the dictation that was saved while the connection was down:";
    else if (reason == "rewrite_failed")
        intro = "The rewrite did not go through. Here is what you said so you can copy it:";
    else if (reason == "late_completion")
        intro = "Your dictation took too long to come back, so it was not pasted" + suffix + ". Here it is so you can copy it:";
    else if (reason == "recording_limit")
        intro = "The recording limit was reached. Your dictation is saved for review:";
    else if (reason == "capture_degraded")
        intro = "Some audio was lost. Review this partial dictation before using it:";
    else if (reason == "implausible_length")
        intro = "This transcript came back longer than what you said, so it was not pasted" + suffix +
                ". Check it before you use it:";
    else if (reason == "destination_changed" || reason == "destination_uncertain")
        intro = "Your dictation is saved. The destination could not be confirmed, so copy it where it belongs:";
    else
        intro = "I could not paste your dictation" + suffix + ". Here it is so you can copy it:";
    return intro + "|||" + std::string(text::trim_ws(transcript));
}

std::string delivery_outcome(const std::string& status, bool edit, bool chat, bool instruction, bool chained) {
    if (status == "empty") return "empty";
    if (status == "error") return "recovered";
    if (status == "cancelled") return "cancelled";
    if (edit) return "edit_submitted";
    if (chat) return "chat_submitted";
    if (instruction) return "instruction_applied";
    if (chained) return "rewrite_completed";
    return "paste_posted";
}

// ---------------------------------------------------------------------------
// The ring of ended sessions.

RecentSessions::Entry* RecentSessions::find(const std::string& id) {
    for (auto& e : entries_)
        if (e.id == id) return &e;
    return nullptr;
}

void RecentSessions::add(Entry e) {
    if (entries_.size() >= kCapacity) entries_.pop_front();
    entries_.push_back(std::move(e));
}

void RecentSessions::note(const std::string& id, bool watchdog) {
    if (!find(id)) add({id, watchdog, false});
}

bool RecentSessions::claim(const std::string& id) {
    if (auto* e = find(id)) return !std::exchange(e->claimed, true);
    add({id, false, true});
    return true;
}

bool RecentSessions::claim_watchdog(const std::string& id) {
    auto* e = find(id);
    if (!e || !e->watchdog) return false;
    return !std::exchange(e->claimed, true);
}

bool RecentSessions::was_claimed(const std::string& id) const {
    for (const auto& e : entries_)
        if (e.id == id) return e.claimed;
    return false;
}

// ---------------------------------------------------------------------------
// The state of one run's dictation.

struct SessionCells {
    Mutex mu;
    std::optional<Clock::time_point> recording_started_at GUARDED_BY(mu), released_at GUARDED_BY(mu);
    std::atomic<std::uint64_t> recording_ms{0};
    std::atomic<bool> done{false}, released{false}, chained{false}, send_to_chat{false}, recording_limit_hit{false},
        replay_started{false};
    std::shared_ptr<audio::CaptureHealth> health = std::make_shared<audio::CaptureHealth>();

    std::optional<Clock::time_point> started() {
        MutexLock lock(mu);
        return recording_started_at;
    }
    std::optional<Clock::time_point> released_instant() {
        MutexLock lock(mu);
        return released_at;
    }
};

namespace {

struct Recording {
    Mutex mu;
    std::vector<std::int16_t> samples GUARDED_BY(mu);
};

// One running pipeline: its link session, the frames of the current press,
// the meters, the recording of the press and its capture.
struct Pipeline {
    std::unique_ptr<ws::Link> link;
    ws::LinkHandle handle;
    std::shared_ptr<audio::FrameQueue> frames = std::make_shared<audio::FrameQueue>();
    std::shared_ptr<audio::Meters> meters = std::make_shared<audio::Meters>();
    std::shared_ptr<Recording> recording = std::make_shared<Recording>();
    std::atomic<bool> live{false};
    Mutex capture_mu;
    std::unique_ptr<audio::Capture> capture GUARDED_BY(capture_mu);
    std::stop_source tasks;  // the pump and the level emitter

    std::unique_ptr<audio::Capture> take_capture() {
        MutexLock lock(capture_mu);
        return std::move(capture);
    }
    void teardown() {
        tasks.request_stop();
        frames->close();
        if (auto c = take_capture()) c->stop();
        link.reset();
    }
};

struct StartError {
    std::string text;
    bool accidental = false;
};

// What a press listens for: dictated words (a press of the dictation key),
// or a spoken instruction of the rewrite key's hold, for the edit pad of
// generation `pad` or, without one, for a rewrite of the field.
struct PressIntent {
    bool voice_hold = false;
    std::optional<std::uint64_t> pad;
};

}  // namespace

struct Dictation::State {
    DictationDeps deps;
    // The keys' times and the presses' lengths are read on deps.clock.
    Clock::time_point now() const { return deps.clock ? deps.clock() : Clock::now(); }
    std::shared_ptr<DictationSwitch> sw;
    std::shared_ptr<ws::LinkRun> link_run = std::make_shared<ws::LinkRun>();
    Workers workers{"dictation"};
    std::atomic<bool> stopping{false};

    // Lock order: a mutex is taken only while none of those declared after
    // it in this list is held:
    //   reconcile_mu -> pipeline_mu;
    //   active_mu -> recent_mu, active_mu -> cells_mu.
    // The others (pending_mu, cooldown_mu, aside_mu, and the session's,
    // recording's and pipeline's own) are taken alone, with nothing else
    // taken under them. Events, callbacks and the link are never called with
    // one held.
    Mutex reconcile_mu;
    mutable Mutex pipeline_mu ACQUIRED_AFTER(reconcile_mu);
    std::shared_ptr<Pipeline> pipeline GUARDED_BY(pipeline_mu);

    mutable Mutex active_mu;
    std::optional<ActiveSession> active GUARDED_BY(active_mu);
    Mutex recent_mu ACQUIRED_AFTER(active_mu);
    RecentSessions recent GUARDED_BY(recent_mu);
    Mutex pending_mu;
    std::map<std::string, queue::QueuedMeta> pending_replays GUARDED_BY(pending_mu);
    // The key poller is started once, by start(), and runs until stop()
    // whatever the switch says: the handlers decide what an edge means.
    std::atomic<bool> poll_started{false}, poll_running{false};
    std::atomic<bool> drain_running{false};
    Mutex cooldown_mu;
    std::map<std::string, Clock::time_point> cooldowns GUARDED_BY(cooldown_mu);
    Mutex aside_mu;
    std::set<std::string> reported_aside GUARDED_BY(aside_mu);

    // Whether a session start is in flight, and whether a press folded into it.
    static constexpr int kStartIdle = 0, kStartRunning = 1, kStartFolded = 2;
    std::atomic<int> start_state{kStartIdle};
    std::atomic<bool> press_in_progress{false}, chord_before_session{false},
        chord_latch{false}, double_tap{false}, ends_latch{false}, voice_hold{false};
    std::atomic<std::uint64_t> latch_stamp{0}, latch_gen{1}, last_hold_ms{UINT64_MAX};
    Mutex cells_mu ACQUIRED_AFTER(active_mu);
    std::optional<Clock::time_point> press_start_cell GUARDED_BY(cells_mu), last_quick_release GUARDED_BY(cells_mu);

    // -- helpers -----------------------------------------------------------
    void emit(const std::string& event, const nlohmann::json& payload) {
        if (deps.emit) deps.emit(event, payload);
    }
    void notice(const std::string& text) {
        if (deps.notice) deps.notice(text);
    }
    void analytics(const std::string& name, const nlohmann::json& props) {
        if (deps.analytics) deps.analytics(name, props);
    }
    void cue(const std::string& name) {
        if (deps.play_cue) deps.play_cue(name);
    }
    bool spawn(std::string name, std::function<void(std::stop_token)> job) {
        if (stopping) return false;
        return workers.spawn(std::move(name), std::move(job));
    }
    std::shared_ptr<Pipeline> current_pipeline() const {
        MutexLock lock(pipeline_mu);
        return pipeline;
    }
    std::optional<ActiveSession> active_copy() const {
        MutexLock lock(active_mu);
        return active;
    }
    bool still_held() const {
        return press_in_progress || chord_latch || double_tap || latch_stamp != 0;
    }
    std::optional<std::uint8_t> rewrite_key() const {
        return deps.rewrite_key ? deps.rewrite_key() : std::nullopt;
    }
    std::optional<std::filesystem::path> queue_dir() const {
        return deps.queue_dir ? deps.queue_dir() : std::nullopt;
    }

    ws::LinkDeps link_deps() {
        ws::LinkDeps d = deps.link_deps ? deps.link_deps() : ws::LinkDeps{};
        d.run = link_run;
        auto emit_to_pages = d.emit;
        d.emit = [this, emit_to_pages](const std::string& name, const nlohmann::json& payload) {
            if (emit_to_pages) emit_to_pages(name, payload);
            if (name == "tarnwick:transcription-completed")
                spawn("dictation completion", [this, payload](std::stop_token) { on_completion(payload); });
        };
        return d;
    }

    // -- pipeline (reconcile, pump, level) ----------------------------------
    void reconcile() {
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

    void start_pipeline() {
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

    void audio_pump(std::shared_ptr<Pipeline> p) {
        while (auto frame = p->frames->pop(p->tasks.get_token())) {
            {
                MutexLock lock(p->recording->mu);
                if (p->recording->samples.size() + frame->size() <= kRecordingCap)
                    p->recording->samples.insert(p->recording->samples.end(), frame->begin(), frame->end());
            }
            if (!p->live) continue;
            if (!p->handle.try_send_audio(std::move(*frame))) ++p->handle.shared().gap_frames;
        }
        if (!p->tasks.stop_requested()) txn_log().warn("[txn] audio pump: capture channel closed");
    }

    void level_emitter(std::shared_ptr<Pipeline> p) {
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

    void release_recording() {
        if (auto p = current_pipeline()) {
            MutexLock lock(p->recording->mu);
            std::vector<std::int16_t>().swap(p->recording->samples);
        }
    }

    std::vector<std::int16_t> copy_recording() {
        auto p = current_pipeline();
        if (!p) return {};
        MutexLock lock(p->recording->mu);
        return p->recording->samples;
    }

    void abort_hands_free(const std::string& reason) {
        chord_latch = false;
        double_tap = false;
        if (latch_stamp.exchange(0) == 0) return;
        txn_log().info("[txn] hands-free: aborted ({})", reason);
        emit("tarnwick:transcription-stop", {{"session_id", ""}});
    }

    // -- session endings -----------------------------------------------------
    std::optional<ActiveSession> take_active_if(const std::string& id, bool watchdog) {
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

    void cancel_session(const std::string& id, const std::string& reason) {
        auto taken = take_active_if(id, false);
        if (taken && !taken->cells->done.exchange(true))
            txn_log().info("transcription cancel (server-side): id={} reason={}", id, reason);
    }

    void cancel_active(const std::string& reason) {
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

    void cancel_command(const std::string& id, const std::optional<std::string>& reason) {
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

    // -- press start -----------------------------------------------------------
    // Takes down a press of the key made at `at`, in the order the keys
    // moved: false when it is no dictation press (dictation off, or the
    // settings record a new key).
    bool mark_press(Clock::time_point at) {
        if (!sw->enabled()) return false;
        if (deps.key_capture_active && deps.key_capture_active()) return false;
        press_in_progress = true;
        MutexLock lock(cells_mu);
        press_start_cell = at;
        return true;
    }

    void press_begin(const PressIntent& intent = {}, std::optional<Clock::time_point> at = std::nullopt) {
        if (mark_press(at.value_or(now()))) begin_session(intent);
    }

    // The session of a press taken down: this start, or the one in flight
    // it folds into.
    void begin_session(const PressIntent& intent) {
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
            if (err && err->accidental && still_held()) {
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

    std::optional<StartError> start_session(const PressIntent& intent) {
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

    struct LinkAnswer {
        std::optional<ws::LinkHandle> handle;
        bool online = false;
    };

    // Waits up to 500 ms for a pipeline, then up to the connect wait for its link.
    std::optional<LinkAnswer> await_pipeline(const std::string& id) {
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

    std::optional<StartError> preflight(const std::string& id, const PressIntent& intent) {
        static const std::string kStill = "Voice dictation is still starting. Wait a moment and try again.";
        const auto pf_started = Clock::now();
        if (deps.blocked_reason)
            if (auto why = deps.blocked_reason()) return StartError{*why, false};
        auto cells = std::make_shared<SessionCells>();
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
        p->live = link->online;
        if (link->online) {
            if (auto r = link->handle->start_press(id); !r) {
                txn_log().warn("transcription start: failed to enqueue ws press start: {}", r.error().message());
                analytics("transcription_failed", {{"session_id", id}, {"stage", "ws_start"}, {"reason", "ws_start_failed"}});
                cancel_active("ws_start_failed");
                return StartError{"Voice dictation couldn't start. Check your connection and try again.", false};
            }
        }
        release_recording();
        const auto options = deps.capture_options ? deps.capture_options() : audio::CaptureOptions{};
        auto capture = audio::Capture::start(options, p->frames, p->meters, cells->health);
        if (!capture) {
            txn_log().warn("transcription start: mic open failed ({}) — retrying once", capture.error().message());
            std::this_thread::sleep_for(milliseconds(300));
            capture = audio::Capture::start(options, p->frames, p->meters, cells->health);
        }
        if (!capture) {
            txn_log().warn("[txn] capture session could not be opened: {}", capture.error().message());
            if (auto r = link->handle->clear_press(id); !r)
                txn_log().warn("transcription start: failed to clear ws press after audio error: {}", r.error().message());
            analytics("transcription_failed", {{"session_id", id}, {"stage", "audio_open"}, {"reason", "audio_open_failed"}});
            cancel_active("audio_open_failed");
            return StartError{"audio open: " + capture.error().message(), false};
        }
        {
            MutexLock lock(cells->mu);
            cells->recording_started_at = now();
        }
        if (current_pipeline() != p) {
            txn_log().warn("transcription start: pipeline disappeared after audio open");
            (*capture)->stop();
            (void)link->handle->clear_press(id);
            cancel_active("pipeline_not_ready");
            return StartError{"Voice dictation stopped unexpectedly. Wait a moment and try again.", false};
        }
        {
            MutexLock lock(p->capture_mu);
            if (p->capture) p->capture->stop();
            p->capture = std::move(*capture);
        }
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

    // -- release -----------------------------------------------------------------
    // Ends the press's recording; `released_at` is when the key came up
    // (now for a stop asked otherwise): the press is as long as the key was
    // held, however late its release was read.
    StopOutcome stop_press(const ActiveSession& s, std::optional<Clock::time_point> released_at = std::nullopt) {
        auto ended = end_press(s, released_at.value_or(now()));
        if (!ended) return StopOutcome::AlreadyReleased;
        return finish_press(s, std::move(*ended));
    }

    // A press's recording as its release left it.
    struct EndedPress {
        std::uint64_t recording_ms = 0;
        bool too_short = false;
        std::shared_ptr<Pipeline> pipeline;
        std::unique_ptr<audio::Capture> capture;
    };

    // The quick part of a stop, made in the order the keys moved: the press
    // is released, a press too short lets go of its session (the next press
    // starts one of its own), and the microphone is taken from the pipeline
    // (a next session's is its own). Nothing when it was released already.
    std::optional<EndedPress> end_press(const ActiveSession& s, Clock::time_point released_at) {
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
        e.too_short = e.recording_ms < kMinPressMs;
        if (e.too_short) cancel_session(id, "too_short");
        e.pipeline = current_pipeline();
        if (e.pipeline) e.capture = e.pipeline->take_capture();
        return e;
    }

    // The rest of the stop: the microphone closes, and the words are
    // committed, replayed or the press dropped.
    StopOutcome finish_press(const ActiveSession& s, EndedPress e) {
        const auto& id = s.session_id;
        const std::uint64_t recording_ms = e.recording_ms;
        const bool too_short = e.too_short;
        std::uint32_t peak = UINT32_MAX;
        auto p = e.pipeline;
        if (e.capture) e.capture->stop();
        if (p) peak = p->meters->peak;
        std::this_thread::sleep_for(milliseconds(60));
        if (too_short) {
            txn_log().info("transcription stop: id={} recording_ms={} below {}ms gate — dropping", id, recording_ms, kMinPressMs);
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
            const auto timeout = completion_timeout_ms(recording_ms);
            emit("tarnwick:transcription-processing", {{"session_id", id}, {"timeout_ms", timeout}});
            start_completion_watchdog(id, milliseconds(timeout));
            return StopOutcome::Committed;
        }
        txn_log().warn("transcription stop: live commit not possible for id={}: {} — replaying retained audio", id, reason);
        if (gap == 0 && !s.offline_at_start && p) (void)p->handle.clear_press(id);
        const auto replay_wait = s.offline_at_start ? deps.timing.replay_wait_offline : deps.timing.replay_wait;
        emit("tarnwick:transcription-processing",
             {{"session_id", id},
              {"timeout_ms", completion_timeout_ms(recording_ms) + static_cast<std::uint64_t>(replay_wait.count())}});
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

    void watch_press_audio(const std::string& id, std::stop_token st) {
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

    // -- replay and watchdog ---------------------------------------------------------
    bool replay_retained_audio(milliseconds wait, const std::string& id, bool fresh_socket) {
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
        const auto timeout = wait + milliseconds(completion_timeout_ms(audio_ms));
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

    void start_completion_watchdog(const std::string& id, milliseconds timeout) {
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

    // -- offline queue --------------------------------------------------------------
    bool save_offline(const ActiveSession& s, const std::string& reason, std::uint64_t recording_ms) {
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

    std::optional<queue::QueuedMeta> take_pending(const std::string& id) {
        MutexLock lock(pending_mu);
        auto it = pending_replays.find(id);
        if (it == pending_replays.end()) return std::nullopt;
        auto out = std::move(it->second);
        pending_replays.erase(it);
        return out;
    }

    // Records that cannot be used are moved aside and the user told once.
    void set_aside_broken(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& broken) {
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

    void kick_queue_drain() {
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

    void drain(std::stop_token st) {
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
                const auto deadline = Clock::now() + milliseconds(completion_timeout_ms(audio_ms)) + std::chrono::seconds(10);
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

    // -- completion ---------------------------------------------------------------------
    void salvage(const std::string& transcript, const std::string& reason, const std::string& app, const std::string& id) {
        const std::string trimmed(text::trim_ws(transcript));
        if (trimmed.empty()) return;
        analytics("transcription_salvaged",
                  {{"session_id", id}, {"reason", reason}, {"text_chars", text::char_count(trimmed)}, {"focused_app", app}});
        notice(salvage_text(reason, app, trimmed));
    }

    void drop_implausible(const std::string& id, std::uint64_t recording_ms, std::uint64_t chars, const std::string& app,
                          const std::string& route) {
        txn_log().info("transcription finalize: id={} {} chars from {}ms of audio is more than anyone can say ({}) — dropping",
                       id, chars, recording_ms, route);
        analytics("transcription_dropped_implausible", {{"session_id", id},
                                                        {"recording_ms", recording_ms},
                                                        {"text_chars", chars},
                                                        {"focused_app", app},
                                                        {"route", route}});
    }

    void report_delivery(const ActiveSession& s, const std::string& status) {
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

    std::vector<std::string> vocabulary() {
        // The names the link last put into its prompt.
        return deps.vocabulary ? deps.vocabulary() : std::vector<std::string>{};
    }

    void on_completion(const nlohmann::json& payload) {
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

    void finalize(const std::string& id, const std::string& transcript, std::optional<std::uint64_t> first_delta) {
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

    // The decision for an active press's transcript; answers the status.
    std::string route(const ActiveSession& s, const std::string& trimmed, std::size_t chars, std::uint64_t recording_ms,
                      bool chained, bool to_chat, bool echo) {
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

    // -- keys ---------------------------------------------------------------------------------
    using Down = platform::FedKeys::Down;

    static bool modifier_in(const Down& down, std::uint8_t code) {
        return code >= 1 && code <= 8 && down.test(static_cast<std::size_t>(platform::kModifierRow[code]));
    }

    // The keys the poller follows: the modifiers, and the typing keys that
    // spoil a hold.
    static std::vector<platform::Key> followed_keys() {
        std::vector<platform::Key> keys(platform::kModifierRow.begin() + 1, platform::kModifierRow.end());
        for (const auto k : platform::typing_keys()) keys.push_back(k);
        return keys;
    }

    bool key_down(std::uint8_t code) {
        if (code == 0 || code > 8 || !deps.input) return false;
        const platform::Key k = platform::kModifierRow[code];
        return deps.input->keys_down(std::span(&k, 1)).front();
    }

    bool rewrite_key_held() {
        const auto rk = rewrite_key();
        return rk && *rk != sw->trigger_key() && key_down(*rk);
    }

    bool rewrite_key_held(const Down& down) {
        const auto rk = rewrite_key();
        return rk && *rk != sw->trigger_key() && modifier_in(down, *rk);
    }

    bool latch_key_down(const Down& down) {
        const auto rk = rewrite_key();
        if (sw->trigger_key() == kLeftControl || (rk && *rk == kLeftControl)) return false;
        return modifier_in(down, kLeftControl);
    }

    bool interfering(const Down& down, std::uint8_t current) {
        for (const auto k : platform::typing_keys())
            if (down.test(static_cast<std::size_t>(k))) return true;
        const auto rk = rewrite_key();
        for (std::uint8_t m : {1, 2, 3, 4, 5, 6, 8})
            if (m != current && !(rk && *rk == m) && modifier_in(down, m)) return true;
        return false;
    }

    // Starts the key poller, once: it lives until stop(). With dictation
    // off it goes on reporting every edge (the handlers ignore them), and it
    // costs nothing at rest: it sleeps until a key it follows moves (or,
    // where the desktop tells no key events, a second after the key came
    // up, until a key or button is used). Without its thread the dictation
    // key would be dead for the whole run with nothing to say so, so the
    // program stops instead.
    void start_poll() {
        if (!deps.input || poll_started.exchange(true)) return;
        poll_running = true;
        if (spawn("transcription-fn-poll", [this](std::stop_token st) {
                poll_loop(st);
                poll_running = false;
            })) {
            poll_log().info("transcription modifier + Tarnwick modifier + latch chord poller running");
            return;
        }
        poll_running = false;
        if (stopping) return;
        poll_log().error("spawn fn poll thread");
        std::fputs("spawn fn poll thread\n", stderr);
        std::abort();
    }

    // What the poller knows of the dictation key between two looks.
    struct KeyPoll {
        std::uint8_t current = 0;
        bool was_down = false, press_active = false, chorded = false, late_logged = false;
        bool rewrite_was_down = false, latch_was_down = false;
        Clock::time_point pressed_at = Clock::now();
    };

    // Follows `key` from now on as `down` shows it: a key held across the
    // change is no press.
    static void follow_key(KeyPoll& p, std::uint8_t key, const Down& down) {
        p.current = key;
        p.was_down = modifier_in(down, key);
        p.press_active = p.chorded = p.rewrite_was_down = p.latch_was_down = false;
    }

    // The keys as one change left them (or one look saw them) at `at`.
    void key_step(KeyPoll& p, const Down& down, Clock::time_point at) {
        if (!modifier_in(down, p.current)) {
            if (p.was_down && p.press_active) release_press(p.chorded, at);
            p.was_down = p.press_active = p.chorded = p.rewrite_was_down = p.latch_was_down = false;
            return;
        }
        const bool spoiled = interfering(down, p.current);
        const bool rewrite_now = rewrite_key_held(down);
        const bool latch_now = latch_key_down(down);
        if (!p.was_down) {
            p.pressed_at = at;
            if (spoiled) {
                p.chorded = true;
            } else {
                on_key_press(at);
                p.chorded = false;
                // With dictation off the key is the user's own again: a
                // lone Alt tap opens the menu bar as it would without us.
                if (p.current >= 1 && p.current <= 4 && sw->enabled()) send_menu_mask();
            }
            p.late_logged = false;
            p.press_active = true;
        } else if (p.press_active && spoiled && !p.chorded) {
            const auto held = ms_between(p.pressed_at, at);
            if (held <= 600) {
                p.chorded = true;
            } else if (!p.late_logged) {
                poll_log().info("transcription modifier: key pressed {}ms into the hold — ignored, dictation continues",
                                held);
                p.late_logged = true;
            }
        }
        if (p.press_active) {
            if (rewrite_now && !p.rewrite_was_down) on_dictation_chord();
            if (latch_now && !p.latch_was_down) on_latch_chord();
        }
        p.rewrite_was_down = rewrite_now;
        p.latch_was_down = latch_now;
        p.was_down = true;
    }

    void poll_loop(std::stop_token st) {
        const auto keys_asked = followed_keys();
        platform::FedKeys keys(deps.input, keys_asked, "the dictation key");
        KeyPoll p;
        const Down first = keys.fed() ? keys.state() : keys.look(keys_asked);
        follow_key(p, sw->trigger_key(), first);
        p.rewrite_was_down = p.was_down && rewrite_key_held(first);
        p.latch_was_down = p.was_down && latch_key_down(first);
        if (fed_poll(st, p, keys)) sampled_poll(st, p, keys, keys_asked);
    }

    // Each change of the keys, in order at its own time, as the desktop
    // tells it; the poller sleeps with no time-out in between. False once
    // stopped; true when the desktop's key events ended (or never began).
    bool fed_poll(const std::stop_token& st, KeyPoll& p, platform::FedKeys& keys) {
        while (keys.fed()) {
            if (!keys.wait(std::nullopt, st)) {
                if (st.stop_requested()) return false;
                continue;
            }
            // A key chosen while the poller slept stood then as it stood
            // before these changes (no key moved unheard).
            if (const std::uint8_t k = sw->trigger_key(); k != p.current) follow_key(p, k, keys.state());
            for (const auto& c : keys.take()) key_step(p, c.after, c.at);
        }
        return !st.stop_requested();
    }

    // Where the desktop tells no key events: one look at the keys every
    // poll while the key is in use. Each look is a round trip to the X
    // server, sixty a second: a second after the key came up, the poller
    // sleeps until a key or button goes down or up anywhere (or a minute
    // passed, or the stop came), and looks one poll later.
    void sampled_poll(const std::stop_token& st, KeyPoll& p, platform::FedKeys& keys,
                      const std::vector<platform::Key>& keys_asked) {
        auto up_since = Clock::now();
        while (!st.stop_requested()) {
            if (std::uint8_t k = sw->trigger_key(); k != p.current) {
                Down down;
                while (true) {
                    down = keys.look(keys_asked);
                    if (!sleep_unless_stopped(st, deps.timing.poll)) return;
                    if (sw->trigger_key() == k) break;
                    k = sw->trigger_key();
                }
                follow_key(p, k, down);
            }
            const Down down = keys.look(keys_asked);
            key_step(p, down, now());
            if (!modifier_in(down, p.current)) {
                if (Clock::now() - up_since >= std::chrono::seconds(1)) {
                    (void)keys.wait(std::chrono::minutes(1), st);
                    // A key chosen while the poller slept stood then as it
                    // stood before the sleep (no key moved unheard): so the
                    // press that woke the poller is the new key's first.
                    if (const std::uint8_t k = sw->trigger_key(); k != p.current) {
                        p.current = k;
                        p.was_down = modifier_in(down, k);
                    }
                }
                if (!sleep_unless_stopped(st, deps.timing.poll)) return;
                continue;
            }
            up_since = Clock::now();
            if (!sleep_unless_stopped(st, deps.timing.poll)) return;
        }
    }

    // An Alt or Super key pressed and let go on its own is a menu key to the
    // focused program (a browser shows its menu bar) and to the desktop
    // (Super opens its launcher); a stroke of a key that means nothing in
    // between makes the hold a chord to them.
    void send_menu_mask() {
        const platform::KeyRecord strokes[] = {platform::KeyRecord::press(platform::Key::menu_mask),
                                               platform::KeyRecord::release(platform::Key::menu_mask)};
        const auto sent = deps.input->send_input(strokes);
        if (!sent || *sent < 2) {
            static const auto keys_log = log::get("tarnwick_lib::shortcut_keys::x11");
            keys_log.warn("dictation key: menu mask key not sent (sent={})", sent ? *sent : 0);
        }
    }

    // -- hands-free latch and chords -------------------------------------------------------
    // A press of the key made at `at`: the double tap is measured between
    // the keys' own times, and the press is taken down before the next
    // change is looked at.
    void on_key_press(Clock::time_point at) {
        bool tap = false;
        if (!sw->enabled() || (deps.key_capture_active && deps.key_capture_active())) {
            double_tap = false;
        } else if (latch_stamp.exchange(0) != 0) {
            ends_latch = true;
            tap = true;
        } else {
            std::optional<Clock::time_point> last;
            {
                MutexLock lock(cells_mu);
                last = std::exchange(last_quick_release, std::nullopt);
            }
            if (last && ms_between(*last, at) <= kDoubleTapMs) {
                double_tap = true;
                txn_log().info("[txn] hands-free: double tap — this press latches if released quickly");
            } else {
                double_tap = false;
            }
        }
        if (tap) {
            spawn("dictation key down", [this](std::stop_token) { hands_free_stop("tap"); });
        } else if (mark_press(at)) {
            spawn("dictation key down", [this](std::stop_token) { begin_session({}); });
        }
    }

    void on_latch_chord() {
        if (!sw->enabled() || (deps.key_capture_active && deps.key_capture_active())) return;
        if (latch_stamp == 0) {
            if (!chord_latch.exchange(true))
                txn_log().info("[txn] hands-free: latch chord — this press keeps recording on release");
            return;
        }
        txn_log().info("[txn] hands-free: latch chord while locked — sending");
        spawn("dictation hands-free stop", [this](std::stop_token) { hands_free_stop("chord"); });
    }

    void on_dictation_chord() {
        MutexLock lock(active_mu);
        if (!active) {
            if (!chord_before_session.exchange(true))
                txn_log().info("transcription chord: dictation key+Tarnwick modifier detected before session ready — latched until session start");
            return;
        }
        if (!active->cells->chained.exchange(true))
            txn_log().info("transcription chord: dictation key+Tarnwick modifier detected — will fire tarnwick on release");
    }

    // A release of the key made at `at`. What it means (a tap, a latch) is
    // settled here, in the order the keys moved; stopping the recording
    // waits for the microphone, on a thread of its own.
    void release_press(bool chorded, std::optional<Clock::time_point> at_or_now = std::nullopt) {
        const Clock::time_point at = at_or_now.value_or(now());
        if (chorded) {
            txn_log().info("transcription modifier: chorded press — cancelling without Tarnwick fallback");
            cancel_hold("modifier_chord");
            return;
        }
        press_in_progress = false;
        chord_before_session = false;
        if (ends_latch.exchange(false)) {
            chord_latch = false;
            double_tap = false;
            return;
        }
        const std::uint8_t key = sw->trigger_key();
        std::optional<Clock::time_point> start;
        {
            MutexLock lock(cells_mu);
            start = std::exchange(press_start_cell, std::nullopt);
        }
        const bool was_voice = voice_hold.exchange(false);
        const bool chord_l = chord_latch.exchange(false);
        const bool dtap = double_tap.exchange(false);
        auto session = active_copy();
        if (session) start = session->pressed_at;
        bool quick = false;
        if (!start) {
            last_hold_ms = UINT64_MAX;
        } else {
            quick = ms_between(*start, at) < kQuickMs;
            last_hold_ms = ms_between(*start, at);
        }
        const bool already_released = session && session->cells->released;
        if ((chord_l || (dtap && quick)) && sw->enabled() && !already_released && !was_voice) {
            chord_latch = false;
            double_tap = false;
            const auto gen = latch_gen.fetch_add(1);
            latch_stamp = gen;
            const std::string sid = session ? session->session_id : "";
            txn_log().info("[txn] hands-free: latched (id={}, gen={}) — tap or chord to send", sid, gen);
            analytics("transcription_hands_free_engaged", {{"session_id", sid}});
            emit("tarnwick:transcription-hands-free", {{"session_id", sid}});
            spawn("dictation hands-free ceiling", [this, gen](std::stop_token st) {
                if (!sleep_unless_stopped(st, deps.timing.hands_free_ceiling)) return;
                auto expected = gen;
                if (!latch_stamp.compare_exchange_strong(expected, 0)) return;
                txn_log().warn("[txn] hands-free: latch hit the {}s ceiling — sending what we have",
                               deps.timing.hands_free_ceiling.count() / 1000);
                analytics("transcription_hands_free_timeout", {{"seconds", deps.timing.hands_free_ceiling.count() / 1000}});
                hands_free_stop("timeout");
            });
            return;
        }
        const auto rk = rewrite_key();
        if (quick && sw->enabled() && !was_voice && !(rk && *rk == key)) {
            MutexLock lock(cells_mu);
            last_quick_release = at;
        }
        emit("tarnwick:transcription-stop", {{"session_id", session ? session->session_id : ""}});
        const bool shared_key = rk && *rk == key;
        if (session) {
            const bool rewrite_if_dropped = quick && shared_key && !was_voice;
            auto ended = end_press(*session, at);
            if (!ended) return;
            auto held = std::make_shared<EndedPress>(std::move(*ended));
            spawn("dictation key up", [this, session = *session, held, rewrite_if_dropped, key](std::stop_token) {
                const auto outcome = finish_press(session, std::move(*held));
                if (outcome == StopOutcome::Dropped && rewrite_if_dropped) {
                    txn_log().info("transcription shared modifier: short {} press — firing tarnwick", kModifierDebug[key]);
                    if (deps.trigger_rewrite) deps.trigger_rewrite(std::string(kModifierNames[key]));
                }
            });
        } else if (quick && shared_key && !was_voice) {
            txn_log().info("transcription shared modifier: short {} press before session ready — firing tarnwick",
                           kModifierDebug[key]);
            if (deps.trigger_rewrite) deps.trigger_rewrite(std::string(kModifierNames[key]));
        }
    }

    void hands_free_stop(const std::string& reason) {
        {
            MutexLock lock(cells_mu);
            press_start_cell.reset();
        }
        auto s = active_copy();
        emit("tarnwick:transcription-stop", {{"session_id", s ? s->session_id : ""}});
        if (!s) {
            txn_log().info("[txn] hands-free stop ({}): no active session", reason);
            return;
        }
        if (reason == "timeout") s->cells->recording_limit_hit = true;
        txn_log().info("[txn] hands-free stop ({}): id={}", reason, s->session_id);
        stop_press(*s);
    }

    void cancel_hold(const std::string& reason) {
        if (!press_in_progress && !active_copy()) return;
        if (auto s = active_copy()) {
            const auto started = s->cells->started();
            analytics("transcription_cancelled", {{"session_id", s->session_id},
                                                  {"reason", reason},
                                                  {"recording_ms", started ? ms_between(*started, now()) : 0},
                                                  {"focused_app", s->focused_app}});
        }
        voice_hold = false;
        press_in_progress = false;
        chord_before_session = false;
        {
            MutexLock lock(cells_mu);
            press_start_cell.reset();
        }
        spawn("dictation clear held press", [this](std::stop_token) {
            auto s = active_copy();
            auto p = current_pipeline();
            if (p)
                if (auto c = p->take_capture()) c->stop();
            emit("tarnwick:transcription-stop", {{"session_id", s ? s->session_id : ""}});
            if (!s || !p) return;
            if (auto r = p->handle.clear_press(s->session_id); !r)
                txn_log().warn("transcription cancel: failed to clear chorded hold press: {}", r.error().message());
            // The held press gave nothing to transcribe: it ends here, so the
            // next press of the key can start a session.
            cancel_session(s->session_id, "modifier_chord");
            emit("tarnwick:transcription-done", {{"session_id", s->session_id}, {"status", "cancelled"}});
        });
    }
};

// ---------------------------------------------------------------------------

Dictation::Dictation(DictationDeps deps, std::shared_ptr<DictationSwitch> sw) : s_(std::make_shared<State>()) {
    s_->deps = std::move(deps);
    s_->sw = std::move(sw);
}

Dictation::~Dictation() { stop(); }

void Dictation::start() {
    auto* s = s_.get();
    s->sw->set_listener([s](bool) { s->reconcile(); });
    s->start_poll();
    txn_log().info("registered transcription shortcut: configurable modifier hold-to-talk + Tarnwick modifier chord + "
                   "LeftControl latch chord");
    s->reconcile();
}

void Dictation::stop() {
    if (s_->stopping.exchange(true)) return;
    s_->sw->set_listener(nullptr);
    std::shared_ptr<Pipeline> p;
    {
        MutexLock lock(s_->pipeline_mu);
        p = std::move(s_->pipeline);
    }
    if (p) p->teardown();
    s_->workers.stop_and_join();
}

void Dictation::stop_command(const std::string& session_id) {
    auto s = s_->active_copy();
    if (!s || s->session_id != session_id) return;
    s_->emit("tarnwick:transcription-stop", {{"session_id", session_id}});
    s_->stop_press(*s);
}

void Dictation::cancel_command(const std::string& session_id, const std::optional<std::string>& reason) {
    s_->cancel_command(session_id, reason);
}

void Dictation::on_completion(const nlohmann::json& payload) { s_->on_completion(payload); }

void Dictation::press_key() {
    s_->spawn("dictation key press", [s = s_.get()](std::stop_token) { s->press_begin(); });
}

void Dictation::release_key() {
    s_->spawn("dictation key release", [s = s_.get()](std::stop_token) { s->release_press(false); });
}

void Dictation::begin_voice_hold(bool standalone) {
    auto* s = s_.get();
    if (!s->sw->enabled() || s->press_in_progress || s->start_state != State::kStartIdle || s->active_copy()) return;
    PressIntent intent{true, std::nullopt};
    if (!standalone) {
        // The words are for the pad the hold saw open: that pad, and no
        // other one opened after it.
        intent.pad = s->deps.edit_panel_generation ? s->deps.edit_panel_generation() : std::nullopt;
        if (!intent.pad) {
            txn_log().info("transcription voice hold: the edit pad closed before the hold could listen — not starting");
            return;
        }
    }
    s->voice_hold = true;
    s->spawn("dictation voice hold", [s, intent](std::stop_token) { s->press_begin(intent); });
}

void Dictation::end_voice_hold() { release_key(); }

void Dictation::command_press() { s_->on_key_press(s_->now()); }

void Dictation::command_release() { s_->release_press(false, s_->now()); }

void Dictation::cancel_hold(const std::string& reason) { s_->cancel_hold(reason); }

bool Dictation::recording() const {
    auto s = s_->active_copy();
    return s && !s->cells->released;
}

bool Dictation::session_active() const { return s_->active_copy().has_value(); }

bool Dictation::pipeline_running() const { return s_->current_pipeline() != nullptr; }

nlohmann::json Dictation::status() const {
    auto p = s_->current_pipeline();
    auto s = s_->active_copy();
    nlohmann::json queued = nlohmann::json::array();
    if (auto dir = s_->queue_dir())
        for (const auto& m : queue::list(*dir).items) queued.push_back(m.session_id);
    return {{"enabled", s_->sw->enabled()},
            {"pipeline", p != nullptr},
            {"connected", p ? p->handle.status().connected : false},
            {"active_session", s ? nlohmann::json(s->session_id) : nlohmann::json(nullptr)},
            {"hands_free", s_->latch_stamp != 0},
            {"queue", std::move(queued)}};
}

nlohmann::json Dictation::control_state() const {
    nlohmann::json ws = nullptr, active = nullptr;
    if (auto p = s_->current_pipeline()) {
        const auto st = p->handle.status();
        ws = {{"ready", st.connected}, {"generation", st.attempt}};
    }
    if (auto s = s_->active_copy()) active = {{"id", s->session_id}, {"offline", s->offline_at_start}};
    return {{"ws", std::move(ws)}, {"active", std::move(active)}, {"key_poll", s_->poll_running.load()}};
}

}  // namespace tarnwick::gui::transcription

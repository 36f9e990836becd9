// What one run's dictation keeps, and the parts of its work, declared once
// for the files that make it up: dictation.cpp (the public calls and the
// small helpers), dictation_pipeline.cpp (the realtime link, the microphone
// and the level meter), dictation_start.cpp (a press's start and the checks
// before it), dictation_release.cpp (how a press and its session end, the
// retained audio's replay and the completion watchdog), dictation_queue.cpp
// (the offline queue of recordings), dictation_completion.cpp (a transcript
// to the field, the chat or the edit pad) and dictation_keys.cpp (the key
// poll, the hands-free latch and the chords). Internal to those files.
#pragma once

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

#include "gui/transcription/dictation.h"

namespace tarnwick::gui::transcription {

namespace dictation_parts {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline const auto& txn_log() {
    static const auto l = log::get("tarnwick_lib::transcription");
    return l;
}
inline const auto& poll_log() {
    static const auto l = log::get("tarnwick_lib::transcription::fn_poll");
    return l;
}
inline const auto& drain_log() {
    static const auto l = log::get("tarnwick_lib::transcription::queue");
    return l;
}

inline constexpr std::size_t kRecordingCap = 9600000;  // 400 s at 24 kHz
inline constexpr std::uint64_t kMinPressMs = 500;
inline constexpr std::uint32_t kSilencePeak = 40;
inline constexpr std::uint64_t kQuickMs = 250;
inline constexpr std::uint64_t kDoubleTapMs = 450;

inline std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
    return to > from ? static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(to - from).count()) : 0;
}

// The modifier keys by code (fn, left/right Alt, left/right Super,
// left/right Shift, left/right Control): their names and log names; the key
// polled for each is platform::kModifierRow's.
inline constexpr std::string_view kModifierNames[9] = {"fn",           "left_option", "right_option",
                                                       "left_command", "right_command", "left_shift",
                                                       "right_shift",  "left_control",  "right_control"};
inline constexpr std::string_view kModifierDebug[9] = {"Fn",         "LeftAlt",    "RightAlt",
                                                       "LeftSuper",  "RightSuper", "LeftShift",
                                                       "RightShift", "LeftControl", "RightControl"};
inline constexpr std::uint8_t kLeftControl = 7;

}  // namespace dictation_parts

// ---------------------------------------------------------------------------
// The state of one run's dictation.

struct SessionCells {
    Mutex mu;
    std::optional<dictation_parts::Clock::time_point> recording_started_at GUARDED_BY(mu), released_at GUARDED_BY(mu);
    std::atomic<std::uint64_t> recording_ms{0};
    std::atomic<bool> done{false}, released{false}, chained{false}, send_to_chat{false}, recording_limit_hit{false},
        replay_started{false};
    std::shared_ptr<audio::CaptureHealth> health = std::make_shared<audio::CaptureHealth>();

    std::optional<dictation_parts::Clock::time_point> started() {
        MutexLock lock(mu);
        return recording_started_at;
    }
    std::optional<dictation_parts::Clock::time_point> released_instant() {
        MutexLock lock(mu);
        return released_at;
    }
};

namespace dictation_parts {

// The audio of the current press, in memory. A press records from the
// moment the key went down, before anything knows where its words go:
// until its checks let it through, `keep` and the pipeline's `live` say
// whether the pump keeps a frame and sends it, both read under `mu`, so
// the audio recorded before the press went live is sent ahead of any frame
// after it, and a refused press's audio is dropped unsent.
struct Recording {
    Mutex mu;
    std::vector<std::int16_t> samples GUARDED_BY(mu);
    bool keep GUARDED_BY(mu) = false;
};

// One running pipeline: its link session, the frames of the current press,
// the meters, the recording of the press and its capture.
struct Pipeline {
    std::unique_ptr<ws::Link> link;
    ws::LinkHandle handle;
    std::shared_ptr<audio::FrameQueue> frames = std::make_shared<audio::FrameQueue>();
    std::shared_ptr<audio::Meters> meters = std::make_shared<audio::Meters>();
    std::shared_ptr<Recording> recording = std::make_shared<Recording>();
    std::atomic<bool> live{false};  // changed under recording->mu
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

// The microphone a press opened at its start, beside its checks: the
// pipeline it records into, the capture (or why it could not open) and
// when it opened. No pipeline when none came within the pipeline wait.
struct PressMic {
    std::shared_ptr<Pipeline> pipeline;
    Result<std::unique_ptr<audio::Capture>> capture = fail("no pipeline");
    Clock::time_point opened_at{};
};

// What a press listens for: dictated words (a press of the dictation key),
// or a spoken instruction of the rewrite key's hold, for the edit pad of
// generation `pad` or, without one, for a rewrite of the field.
struct PressIntent {
    bool voice_hold = false;
    std::optional<std::uint64_t> pad;
};

}  // namespace dictation_parts

struct Dictation::State {
    using Clock = dictation_parts::Clock;
    using milliseconds = std::chrono::milliseconds;
    using Pipeline = dictation_parts::Pipeline;
    using StartError = dictation_parts::StartError;
    using PressIntent = dictation_parts::PressIntent;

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

    // -- helpers ---------------------------------------------------------------------
    void emit(const std::string& event, const nlohmann::json& payload);
    void notice(const std::string& text);
    void analytics(const std::string& name, const nlohmann::json& props);
    void cue(const std::string& name);
    bool spawn(std::string name, std::function<void(std::stop_token)> job);
    std::shared_ptr<Pipeline> current_pipeline() const;
    std::optional<ActiveSession> active_copy() const;
    bool still_held() const;
    std::optional<std::uint8_t> rewrite_key() const;
    std::optional<std::filesystem::path> queue_dir() const;

    ws::LinkDeps link_deps();

    // -- pipeline (reconcile, pump, level) -------------------------------------------
    void reconcile();

    void start_pipeline();

    void audio_pump(std::shared_ptr<Pipeline> p);

    void level_emitter(std::shared_ptr<Pipeline> p);

    void release_recording();

    std::vector<std::int16_t> copy_recording();

    void abort_hands_free(const std::string& reason);

    // -- session endings -------------------------------------------------------------
    std::optional<ActiveSession> take_active_if(const std::string& id, bool watchdog);

    void cancel_session(const std::string& id, const std::string& reason);

    void cancel_active(const std::string& reason);

    void cancel_command(const std::string& id, const std::optional<std::string>& reason);

    // -- press start -----------------------------------------------------------------
    // Takes down a press of the key made at `at`, in the order the keys
    // moved: false when it is no dictation press (dictation off, or the
    // settings record a new key).
    bool mark_press(Clock::time_point at);

    void press_begin(const PressIntent& intent = {}, std::optional<Clock::time_point> at = std::nullopt);

    // The session of a press taken down: this start, or the one in flight
    // it folds into.
    void begin_session(const PressIntent& intent);

    std::optional<StartError> start_session(const PressIntent& intent);

    struct LinkAnswer {
        std::optional<ws::LinkHandle> handle;
        bool online = false;
    };

    // Waits up to 500 ms for a pipeline, then up to the connect wait for its link.
    std::optional<LinkAnswer> await_pipeline(const std::string& id);

    std::optional<StartError> preflight(const std::string& id, const PressIntent& intent);

    // Opens the microphone for a press into the pipeline's recording, kept
    // in memory and sent nowhere (`live` off); waits for a pipeline as
    // await_pipeline does.
    dictation_parts::PressMic open_press_mic(const std::shared_ptr<audio::CaptureHealth>& health);

    // A refused or abandoned press's audio: the microphone closes, and what
    // it recorded is thrown away, never sent nor kept.
    static void discard_press_mic(dictation_parts::PressMic& mic);

    // The press goes live: the audio recorded since the press, then every
    // frame after it, goes to the link; offline it stays recorded for the
    // release to replay. A backlog the link's queue cannot take counts as
    // a gap, so the release replays the press from the kept audio.
    static void go_live(Pipeline& p, bool online);

    // -- release ---------------------------------------------------------------------
    // Ends the press's recording; `released_at` is when the key came up
    // (now for a stop asked otherwise): the press is as long as the key was
    // held, however late its release was read.
    StopOutcome stop_press(const ActiveSession& s, std::optional<Clock::time_point> released_at = std::nullopt);

    // A press's recording as its release left it.
    struct EndedPress {
        std::uint64_t recording_ms = 0, held_ms = 0;
        bool too_short = false;
        std::shared_ptr<Pipeline> pipeline;
        std::unique_ptr<audio::Capture> capture;
    };

    // The quick part of a stop, made in the order the keys moved: the press
    // is released, a press too short lets go of its session (the next press
    // starts one of its own), and the microphone is taken from the pipeline
    // (a next session's is its own). Nothing when it was released already.
    std::optional<EndedPress> end_press(const ActiveSession& s, Clock::time_point released_at);

    // The rest of the stop: the microphone closes, and the words are
    // committed, replayed or the press dropped.
    StopOutcome finish_press(const ActiveSession& s, EndedPress e);

    void watch_press_audio(const std::string& id, std::stop_token st);

    // -- replay and watchdog ---------------------------------------------------------
    bool replay_retained_audio(milliseconds wait, const std::string& id, bool fresh_socket);

    void start_completion_watchdog(const std::string& id, milliseconds timeout);
    // The completion's wait for an empty press, before a quarter of its length.
    std::uint64_t completion_floor_ms() const { return static_cast<std::uint64_t>(deps.timing.completion_wait.count()); }

    // -- offline queue ---------------------------------------------------------------
    bool save_offline(const ActiveSession& s, const std::string& reason, std::uint64_t recording_ms);

    std::optional<queue::QueuedMeta> take_pending(const std::string& id);

    // Records that cannot be used are moved aside and the user told once.
    void set_aside_broken(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& broken);

    void kick_queue_drain();

    void drain(std::stop_token st);

    // -- completion ------------------------------------------------------------------
    void salvage(const std::string& transcript, const std::string& reason, const std::string& app, const std::string& id);

    void drop_implausible(const std::string& id, std::uint64_t recording_ms, std::uint64_t chars, const std::string& app,
                          const std::string& route);

    void report_delivery(const ActiveSession& s, const std::string& status);

    std::vector<std::string> vocabulary();

    void on_completion(const nlohmann::json& payload);

    void finalize(const std::string& id, const std::string& transcript, std::optional<std::uint64_t> first_delta);

    // The decision for an active press's transcript; answers the status.
    std::string route(const ActiveSession& s, const std::string& trimmed, std::size_t chars, std::uint64_t recording_ms,
                      bool chained, bool to_chat, bool echo);

    // -- keys ------------------------------------------------------------------------
    using Down = platform::FedKeys::Down;

    static bool modifier_in(const Down& down, std::uint8_t code);

    // The keys the poller follows: the modifiers, and the typing keys that
    // spoil a hold.
    static std::vector<platform::Key> followed_keys();

    bool key_down(std::uint8_t code);

    bool rewrite_key_held();

    bool rewrite_key_held(const Down& down);

    bool latch_key_down(const Down& down);

    bool interfering(const Down& down, std::uint8_t current);

    // Starts the key poller, once: it lives until stop(). With dictation
    // off it goes on reporting every edge (the handlers ignore them), and it
    // costs nothing at rest: it sleeps until a key it follows moves (or,
    // where the desktop tells no key events, a second after the key came
    // up, until a key or button is used). Without its thread the dictation
    // key would be dead for the whole run with nothing to say so, so the
    // program stops instead.
    void start_poll();

    // What the poller knows of the dictation key between two looks.
    struct KeyPoll {
        std::uint8_t current = 0;
        bool was_down = false, press_active = false, chorded = false, late_logged = false;
        bool rewrite_was_down = false, latch_was_down = false;
        Clock::time_point pressed_at = Clock::now();
    };

    // Follows `key` from now on as `down` shows it: a key held across the
    // change is no press.
    static void follow_key(KeyPoll& p, std::uint8_t key, const Down& down);

    // The keys as one change left them (or one look saw them) at `at`.
    void key_step(KeyPoll& p, const Down& down, Clock::time_point at);

    void poll_loop(std::stop_token st);

    // Each change of the keys, in order at its own time, as the desktop
    // tells it; the poller sleeps with no time-out in between. False once
    // stopped; true when the desktop's key events ended (or never began).
    bool fed_poll(const std::stop_token& st, KeyPoll& p, platform::FedKeys& keys);

    // Where the desktop tells no key events: one look at the keys every
    // poll while the key is in use. Each look is a round trip to the X
    // server, sixty a second: a second after the key came up, the poller
    // sleeps until a key or button goes down or up anywhere (or a minute
    // passed, or the stop came), and looks one poll later.
    void sampled_poll(const std::stop_token& st, KeyPoll& p, platform::FedKeys& keys,
                      const std::vector<platform::Key>& keys_asked);

    // An Alt or Super key pressed and let go on its own is a menu key to the
    // focused program (a browser shows its menu bar) and to the desktop
    // (Super opens its launcher); a stroke of a key that means nothing in
    // between makes the hold a chord to them.
    void send_menu_mask();

    // -- hands-free latch and chords -------------------------------------------------
    // A press of the key made at `at`: the double tap is measured between
    // the keys' own times, and the press is taken down before the next
    // change is looked at.
    void on_key_press(Clock::time_point at);

    void on_latch_chord();

    void on_dictation_chord();

    // A release of the key made at `at`. What it means (a tap, a latch) is
    // settled here, in the order the keys moved; stopping the recording
    // waits for the microphone, on a thread of its own.
    void release_press(bool chorded, std::optional<Clock::time_point> at_or_now = std::nullopt);

    void hands_free_stop(const std::string& reason);

    void cancel_hold(const std::string& reason);
};

}  // namespace tarnwick::gui::transcription

// Dictation: hold the dictation key, speak, let go, and the words land in the
// focused field. This object owns one run's dictation: the pipeline (a link
// session to the transcription service, the frame queue, the audio pump and
// the level meter), the key poller, the presses from key-down to delivery,
// the hands-free latch, the chords with the rewrite key, the replay of a
// press's retained audio, the missing-completion watchdog and the offline
// queue's drain.
//
// Every loop and task runs on the object's own threads and is joined when it
// is destroyed. What dictation needs of the rest of the program (events to
// the pages, notices, the daemon's field routes, the rewrite, the chat...)
// comes in as `DictationDeps`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/workers.h"
#include "gui/transcription/capture.h"
#include "gui/transcription/dictation_switch.h"
#include "gui/transcription/link.h"
#include "gui/transcription/offline_queue.h"

namespace tarnwick::platform {
class Input;
}

namespace tarnwick::gui::transcription {

// Where the daemon says the dictated text is for.
struct DictationTarget {
    std::string app, role;
    bool password = false;
    std::int32_t pid = 0, frontmost_pid = 0;
    std::optional<std::string> token;  // proves to the daemon which field
};

// A rewrite of the target field with dictated input (a chord press's text,
// or a spoken instruction).
struct DictatedRewrite {
    std::string trigger;  // "transcription_chord" or "tarnwick_voice_hold"
    std::string text;
    std::string target_token;
    std::int32_t focused_pid = 0, frontmost_pid = 0;
};

struct DictationDeps {
    // Events to every window, and in-app notices of the "dictation" source.
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
    std::function<void(const std::string& text)> notice;
    std::function<void(const std::string& name, const nlohmann::json& props)> analytics;
    // The "ready" and "processing" cues; nothing when sounds are off.
    std::function<void(const std::string& cue)> play_cue;

    // Why dictation cannot run now (no transcription service and no
    // account), or nothing.
    std::function<std::optional<std::string>()> blocked_reason;
    // The daemon: the dictation target, the foreground's page, the paste.
    std::function<Result<DictationTarget>()> focus_target;
    std::function<Result<nlohmann::json>()> foreground_info;
    std::function<Result<void>(const std::string& text, const std::string& token)> paste;
    // Whether the target is a password field, takes typed text, and
    // whether the foreground (its address and title) is a document editor
    // page that takes text although its element says otherwise.
    std::function<bool(const DictationTarget&)> is_password;
    std::function<bool(const DictationTarget&)> is_text_entry;
    std::function<bool(const std::string& url, const std::string& title)> is_google_docs;
    // The names the link last put into its vocabulary prompt.
    std::function<std::vector<std::string>()> vocabulary;

    // Where the transcript can go besides the field; each is optional, and a
    // transcript whose destination is missing is kept for the user.
    std::function<void(const std::string& text)> open_chat;
    std::function<std::optional<std::uint64_t>()> edit_panel_generation;
    std::function<bool(const std::string& text, std::uint64_t generation)> edit_submit;
    std::function<Result<void>(const DictatedRewrite&)> rewrite;
    std::function<bool(const Error&)> is_cancellation;
    std::function<void(const std::string& trigger)> trigger_rewrite;
    std::function<void()> secure_input_notice;

    // Link sessions (the pipeline's and each drain pass's).
    std::function<ws::LinkDeps()> link_deps;
    // The microphone (or the test tone).
    std::function<audio::CaptureOptions()> capture_options;
    // The offline queue's folder, none when the settings cannot be read.
    std::function<std::optional<std::filesystem::path>()> queue_dir;

    // Keys: the desktop's key state (none: no dictation key), the rewrite
    // key as a modifier code (none while it is off), and whether the
    // settings page is recording a new key.
    std::shared_ptr<platform::Input> input;
    std::function<std::optional<std::uint8_t>()> rewrite_key;
    std::function<bool()> key_capture_active;

    // The clock the keys' times and the presses' lengths are read on: the
    // monotonic clock the desktop stamps each key change on (none: that
    // clock itself). Tests step it where a program stalled for a while
    // would see its time pass.
    std::function<std::chrono::steady_clock::time_point()> clock;

    // Waits that tests shorten.
    struct Timing {
        std::chrono::milliseconds poll{16};
        std::chrono::milliseconds press_connect_wait{6000};
        std::chrono::milliseconds replay_wait{10000};          // the release's and the watchdog's replay
        std::chrono::milliseconds completion_wait{12000};      // before a quarter of the press is added
        std::chrono::milliseconds replay_wait_offline{20000};  // a press that began without a link
        std::chrono::milliseconds drain_pause{60000};
        std::chrono::milliseconds drain_connect_wait{20000};
        std::chrono::milliseconds hands_free_ceiling{180000};
        std::chrono::milliseconds level_tick{33};
    } timing;
};

// The session record of one press (copies share the cells).
struct SessionCells;
struct ActiveSession {
    std::optional<std::uint64_t> edit_generation;
    std::string session_id, focused_app, focused_role;
    std::optional<std::string> target_token;
    std::chrono::steady_clock::time_point pressed_at;
    std::shared_ptr<SessionCells> cells;
    std::int32_t focused_pid = 0, frontmost_pid = 0;
    bool spoken_instruction = false, destination_uncertain = false, offline_at_start = false;
};

enum class StopOutcome { Dropped, Committed, AlreadyReleased, QueuedOffline };

// The ids of the last 64 ended sessions, with two marks each.
class RecentSessions {
public:
    static constexpr std::size_t kCapacity = 64;
    void note(const std::string& id, bool watchdog);
    bool claim(const std::string& id);
    bool claim_watchdog(const std::string& id);
    bool was_claimed(const std::string& id) const;

private:
    struct Entry {
        std::string id;
        bool watchdog = false, claimed = false;
    };
    Entry* find(const std::string& id);
    void add(Entry e);
    std::deque<Entry> entries_;
};

class Dictation {
public:
    Dictation(DictationDeps deps, std::shared_ptr<DictationSwitch> sw);
    ~Dictation();
    Dictation(const Dictation&) = delete;
    Dictation& operator=(const Dictation&) = delete;

    // Starts the dictation key poller, which runs until stop() whatever the
    // switch says, and hears the switch to bring the pipeline in line with
    // it. Called once by the program's start-up.
    void start();
    // Ends every loop and task and tears the pipeline down.
    void stop();

    // The front end's commands.
    void stop_command(const std::string& session_id);
    void cancel_command(const std::string& session_id, const std::optional<std::string>& reason);
    // A completed transcript event of a link.
    void on_completion(const nlohmann::json& payload);
    // The dictation key down and up, as its poller hears them: the test
    // control's key; the release also ends the rewrite key's voice hold.
    void press_key();
    void release_key();
    // `standalone`: a spoken instruction of its own, for a rewrite of the
    // field; else the words go to the edit pad open now.
    void begin_voice_hold(bool standalone);
    void end_voice_hold();
    // The dictation key going down and coming up as a command of the
    // program asks (a desktop shortcut standing in for the key): the same
    // press the key poller makes.
    void command_press();
    void command_release();
    void cancel_hold(const std::string& reason);

    // Whether a press records now (the rewrite asks).
    bool recording() const;
    // Whether a session runs: from its press until it is finished (the
    // field quib asks).
    bool session_active() const;
    // Pipeline running (tests and the test control).
    bool pipeline_running() const;
    // What the test control reads: {"enabled","pipeline","active_session","connected","queue"}.
    nlohmann::json status() const;
    // The test control's dictation document: {"ws": null or {"ready",
    // "generation"}, "active": null or {"id", "offline"}, "key_poll": whether
    // the dictation key poller runs}.
    nlohmann::json control_state() const;

    struct State;

private:
    std::shared_ptr<State> s_;
};

// Whole milliseconds the transcript of a press of `recording_ms` may take.
// `floor_ms`: the wait of an empty press (Timing::completion_wait).
std::uint64_t completion_timeout_ms(std::uint64_t recording_ms, std::uint64_t floor_ms = 12000);
// Whether a transcript is too long for the audio it came from.
bool implausible_length(std::uint64_t text_chars, std::uint64_t recording_ms);
// The in-app message text of a transcript kept for the user.
std::string salvage_text(const std::string& reason, const std::string& app, const std::string& transcript);
// The delivery outcome for a status and the press's destination.
std::string delivery_outcome(const std::string& status, bool edit, bool chat, bool instruction, bool chained);

}  // namespace tarnwick::gui::transcription

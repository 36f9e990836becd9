// The program's short sounds: a loading loop while something is written at
// the caret, a finished chime (also at the end of a chat reply), a nudge cue
// and two dictation cues. One thread owns the audio output; everybody else
// sends it commands and never waits. The output is opened only when a sound is due and closed again
// after 8 seconds of silence.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::sfx {

enum class Sound { LoadingLoop, FinishedChime, NudgeCue, DictationStart, DictationRelease };

// The sound's encoded bytes (a WAV file: 16-bit PCM, mono, 44.1 kHz).
const std::string& sound_bytes(Sound s);

struct SfxCommand {
    enum class Kind { LoadingStart, LoadingStop, Cue, SetCaretSounds, SetNotificationSound };
    Kind kind = Kind::LoadingStart;
    bool flag = false;  // LoadingStop: chime; Cue: use the notification switch; Set*: enabled
    float volume = 1.0f;
    Sound sound = Sound::FinishedChime;
};

// What the chat sends when a turn ends with a reply that is not blank: the
// finished chime once, under the caret-sounds switch like every sound of the
// user's own requests (the notification switch is for what comes unasked).
inline SfxCommand reply_chime() { return {SfxCommand::Kind::Cue, false, 1.0f, Sound::FinishedChime}; }

// One sound playing.
class Playing {
public:
    virtual ~Playing() = default;
    virtual bool finished() = 0;
    virtual void stop() = 0;
};
// An open output.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual Result<std::unique_ptr<Playing>> play(Sound sound, float volume, bool repeat) = 0;
};
// The audio output device, opened on demand.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    virtual Result<std::unique_ptr<OutputStream>> open() = 0;
};

using Clock = std::chrono::steady_clock;

// The sound thread's state and rules, without the thread.
class Player {
public:
    Player(AudioOutput& output, bool caret_on, bool notification_on, std::function<Clock::time_point()> now);

    void handle(const SfxCommand& c);
    // Drops finished one-shots; closes the output after 8 s of silence.
    void tick();

    bool stream_open() const { return stream_ != nullptr; }
    bool loop_playing() const { return loop_ != nullptr; }
    unsigned busy() const { return busy_; }
    std::size_t one_shots() const { return one_shots_.size(); }

private:
    OutputStream* stream();
    void start_loop();
    void play_once(Sound s, float volume, const char* what);

    AudioOutput& output_;
    bool caret_on_;
    bool notification_on_;
    std::function<Clock::time_point()> now_;
    unsigned busy_ = 0;
    std::unique_ptr<Playing> loop_;
    std::vector<std::unique_ptr<Playing>> one_shots_;
    std::unique_ptr<OutputStream> stream_;
    std::optional<Clock::time_point> idle_since_;
    bool warned_ = false;
};

// The thread and its queue. Commands sent before start() or after the
// thread ended are dropped.
//
// The end joins the thread: the output's open answers within its own bound
// (the GStreamer output waits a few seconds for a device, on GStreamer's
// threads), so a sound library stuck on the device never holds the end.
class SoundThread {
public:
    SoundThread();
    ~SoundThread();
    SoundThread(const SoundThread&) = delete;
    SoundThread& operator=(const SoundThread&) = delete;
    // Starts the thread once; a second call changes nothing.
    void start(std::shared_ptr<AudioOutput> output, bool caret_on, bool notification_on);
    void send(const SfxCommand& c);

    struct Queue;

private:
    std::shared_ptr<Queue> q_;
    std::thread thread_;
};

// play_nudge_cue: the nudge cue at the page's volume (clamped to 0..1),
// under the notification-sound switch.
void register_sfx_commands(CommandTable& table, std::shared_ptr<SoundThread> sounds);

}  // namespace tarnwick::gui::sfx

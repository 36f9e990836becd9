#include "gui/shell/sfx.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <numbers>

#include "base/log.h"
#include "base/mutex.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::sfx {

namespace {

const auto& logger() {
    static const auto l = log::get("tarnwick_lib::sfx");
    return l;
}

constexpr int kRate = 44100;
constexpr auto kIdleClose = std::chrono::seconds(8);

void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

// A WAV file of `samples` (mono, 16-bit, 44.1 kHz).
std::string wav(const std::vector<float>& samples) {
    std::string s = "RIFF";
    const auto data = static_cast<std::uint32_t>(samples.size() * 2);
    put32(s, 36 + data);
    s += "WAVEfmt ";
    put32(s, 16);
    put16(s, 1);  // PCM
    put16(s, 1);  // mono
    put32(s, kRate);
    put32(s, kRate * 2);
    put16(s, 2);
    put16(s, 16);
    s += "data";
    put32(s, data);
    for (float x : samples) put16(s, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32000)));
    return s;
}

// Notes with a soft attack and an exponential decay, one after another.
struct Note {
    double hz;
    double seconds;
    double decay;  // per second
};
std::string tones(std::initializer_list<Note> notes, double level, std::size_t exact_samples = 0) {
    std::vector<float> out;
    for (const auto& n : notes) {
        const int count = static_cast<int>(n.seconds * kRate);
        for (int i = 0; i < count; ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double attack = std::min(1.0, t / 0.005);
            const double release = std::min(1.0, (n.seconds - t) / 0.01);
            const double env = attack * release * std::exp(-n.decay * t);
            out.push_back(static_cast<float>(level * env * std::sin(2 * std::numbers::pi * n.hz * t)));
        }
    }
    if (exact_samples != 0) out.resize(exact_samples, 0.0f);
    return wav(out);
}

// A gentle pulse that repeats seamlessly: whole cycles of both waves.
std::string loading_loop() {
    std::vector<float> out;
    const int count = kRate;  // one second
    for (int i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double pulse = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 2 * t);
        out.push_back(static_cast<float>(0.12 * pulse * std::sin(2 * std::numbers::pi * 440 * t)));
    }
    return wav(out);
}

}  // namespace

const std::string& sound_bytes(Sound s) {
    static const std::string loop = loading_loop();
    static const std::string chime = tones({{880, 0.12, 8}, {1320, 0.25, 10}}, 0.35);
    static const std::string nudge = tones({{660, 0.13, 6}, {990, 0.17, 8}}, 0.35, 13244);
    static const std::string start = tones({{740, 0.035, 4}, {990, 0.035, 4}}, 0.3);
    static const std::string release = tones({{990, 0.035, 4}, {740, 0.035, 4}}, 0.3);
    switch (s) {
        case Sound::LoadingLoop: return loop;
        case Sound::FinishedChime: return chime;
        case Sound::NudgeCue: return nudge;
        case Sound::DictationStart: return start;
        case Sound::DictationRelease: return release;
    }
    return chime;
}

Player::Player(AudioOutput& output, bool caret_on, bool notification_on, std::function<Clock::time_point()> now)
    : output_(output), caret_on_(caret_on), notification_on_(notification_on), now_(std::move(now)) {}

OutputStream* Player::stream() {
    if (stream_) return stream_.get();
    auto s = output_.open();
    if (!s) {
        if (!warned_) {
            logger().warn("sfx: no audio output device; sounds skipped: {}", s.error().message());
            warned_ = true;
        }
        return nullptr;
    }
    warned_ = false;
    stream_ = std::move(*s);
    return stream_.get();
}

void Player::start_loop() {
    auto* s = stream();
    if (s == nullptr) return;
    auto p = s->play(Sound::LoadingLoop, 1.0f, true);
    if (!p) {
        logger().warn("sfx: loading loop failed: {}", p.error().message());
        return;
    }
    loop_ = std::move(*p);
}

void Player::play_once(Sound sound, float volume, const char* what) {
    auto* s = stream();
    if (s == nullptr) return;
    auto p = s->play(sound, volume, false);
    if (!p) {
        logger().warn("sfx: {} failed: {}", what, p.error().message());
        return;
    }
    one_shots_.push_back(std::move(*p));
}

void Player::handle(const SfxCommand& c) {
    using K = SfxCommand::Kind;
    switch (c.kind) {
        case K::LoadingStart:
            ++busy_;
            if (caret_on_ && !loop_) start_loop();
            break;
        case K::LoadingStop:
            if (c.flag && caret_on_) play_once(Sound::FinishedChime, 1.0f, "finished chime");
            if (busy_ >= 2) {
                --busy_;
            } else {
                busy_ = 0;
                if (loop_) loop_->stop();
                loop_.reset();
            }
            break;
        case K::Cue:
            if (c.flag ? notification_on_ : caret_on_) play_once(c.sound, c.volume, "cue");
            break;
        case K::SetCaretSounds:
            caret_on_ = c.flag;
            if (!c.flag) {
                if (loop_) loop_->stop();
                loop_.reset();
            } else if (busy_ > 0 && !loop_) {
                start_loop();
            }
            break;
        case K::SetNotificationSound: notification_on_ = c.flag; break;
    }
}

void Player::tick() {
    std::erase_if(one_shots_, [](const std::unique_ptr<Playing>& p) { return p->finished(); });
    if (loop_ || !one_shots_.empty()) {
        idle_since_.reset();
        return;
    }
    if (!stream_) return;
    const auto now = now_();
    if (!idle_since_) idle_since_ = now;
    if (now - *idle_since_ >= kIdleClose) {
        stream_.reset();
        idle_since_.reset();
        logger().debug("sfx: output stream closed after idle");
    }
}

// Shared by the owner and the thread.
struct SoundThread::Queue {
    Mutex mu;
    CondVar cv;
    std::deque<SfxCommand> commands GUARDED_BY(mu);
    bool started GUARDED_BY(mu) = false;
    bool stopping GUARDED_BY(mu) = false;
};

namespace {

void run_sounds(SoundThread::Queue& q, AudioOutput& output, bool caret_on, bool notification_on) {
    Player player(output, caret_on, notification_on, [] { return Clock::now(); });
    for (;;) {
        std::optional<SfxCommand> next;
        {
            MutexLock l(q.mu);
            auto ready = [&]() REQUIRES(q.mu) { return q.stopping || !q.commands.empty(); };
            // Asleep while nothing is open; once a second while it is.
            if (player.stream_open()) q.cv.wait_for(q.mu, std::chrono::seconds(1), ready);
            else q.cv.wait(q.mu, ready);
            if (q.stopping) return;
            if (!q.commands.empty()) {
                next = q.commands.front();
                q.commands.pop_front();
            }
        }
        if (next) player.handle(*next);
        player.tick();
    }
}

}  // namespace

SoundThread::SoundThread() : q_(std::make_shared<Queue>()) {}

SoundThread::~SoundThread() {
    {
        MutexLock l(q_->mu);
        q_->stopping = true;
        q_->cv.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void SoundThread::start(std::shared_ptr<AudioOutput> output, bool caret_on, bool notification_on) {
    MutexLock l(q_->mu);
    if (q_->started) return;
    try {
        thread_ = std::thread([q = q_, output, caret_on, notification_on] {
            run_sounds(*q, *output, caret_on, notification_on);
        });
        q_->started = true;
    } catch (const std::exception& e) {
        logger().warn("sfx: audio thread failed to spawn: {}", e.what());
    }
}

void SoundThread::send(const SfxCommand& c) {
    MutexLock l(q_->mu);
    if (!q_->started || q_->stopping) return;
    q_->commands.push_back(c);
    q_->cv.notify_all();
}

void register_sfx_commands(CommandTable& table, std::shared_ptr<SoundThread> sounds) {
    register_command(table, "play_nudge_cue", [sounds](const nlohmann::json& a, CommandContext& c) -> Result<nlohmann::json> {
        const double v = TW_TRY(args::number(a, c, "volume"));
        SfxCommand cmd;
        cmd.kind = SfxCommand::Kind::Cue;
        cmd.flag = true;
        cmd.volume = static_cast<float>(std::clamp(std::isnan(v) ? 0.0 : v, 0.0, 1.0));
        cmd.sound = Sound::NudgeCue;
        sounds->send(cmd);
        return nullptr;
    });
}

}  // namespace tarnwick::gui::sfx

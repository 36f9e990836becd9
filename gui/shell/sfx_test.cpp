#include "gui/shell/sfx.h"

#include <condition_variable>
#include <mutex>
#include <tuple>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui/commands/command.h"
#include "testing/eventually.h"

namespace tarnwick::gui::sfx {
namespace {

using K = SfxCommand::Kind;

// An output that records what it was asked to play; sounds finish when the
// test says so.
struct FakeOutput : AudioOutput {
    struct Rec {
        Sound sound;
        float volume;
        bool repeat;
        std::shared_ptr<bool> finished = std::make_shared<bool>(false);
        std::shared_ptr<bool> stopped = std::make_shared<bool>(false);
    };
    std::vector<Rec> played;
    int opens = 0;
    bool device = true;

    struct P : Playing {
        Rec r;
        explicit P(Rec r) : r(std::move(r)) {}
        bool finished() override { return *r.finished || *r.stopped; }
        void stop() override { *r.stopped = true; }
    };
    struct S : OutputStream {
        FakeOutput* o;
        explicit S(FakeOutput* o) : o(o) {}
        Result<std::unique_ptr<Playing>> play(Sound s, float v, bool rep) override {
            o->played.push_back({s, v, rep});
            return std::unique_ptr<Playing>(std::make_unique<P>(o->played.back()));
        }
    };
    Result<std::unique_ptr<OutputStream>> open() override {
        ++opens;
        if (!device) return fail("no device");
        return std::unique_ptr<OutputStream>(std::make_unique<S>(this));
    }
};

SfxCommand cmd(K k, bool flag = false, float volume = 1.0f, Sound s = Sound::FinishedChime) {
    return {k, flag, volume, s};
}

struct Rig {
    FakeOutput out;
    Clock::time_point now{};
    Player p{out, true, true, [this] { return now; }};
};

TEST(Sfx, OverlappingOperationsKeepTheLoopUntilTheLast) {
    Rig r;
    r.p.handle(cmd(K::LoadingStart));
    r.p.handle(cmd(K::LoadingStart));
    ASSERT_EQ(r.out.played.size(), 1u);  // one loop for both
    EXPECT_TRUE(r.out.played[0].repeat);
    r.p.handle(cmd(K::LoadingStop, false));
    EXPECT_TRUE(r.p.loop_playing());
    EXPECT_EQ(r.p.busy(), 1u);
    r.p.handle(cmd(K::LoadingStop, true));
    EXPECT_FALSE(r.p.loop_playing());
    EXPECT_TRUE(*r.out.played[0].stopped);
    ASSERT_EQ(r.out.played.size(), 2u);
    EXPECT_EQ(r.out.played[1].sound, Sound::FinishedChime);

    // A stop without a start still chimes and stops nothing.
    r.p.handle(cmd(K::LoadingStop, true));
    EXPECT_EQ(r.p.busy(), 0u);
    EXPECT_EQ(r.out.played.size(), 3u);
}

TEST(Sfx, SwitchesGovernTheirSounds) {
    Rig r;
    r.p.handle(cmd(K::LoadingStart));
    r.p.handle(cmd(K::SetCaretSounds, false));
    EXPECT_FALSE(r.p.loop_playing());
    EXPECT_EQ(r.p.busy(), 1u);
    r.p.handle(cmd(K::Cue, false, 1.0f, Sound::DictationStart));  // caret class: silent
    r.p.handle(cmd(K::Cue, true, 0.5f, Sound::NudgeCue));          // notification class plays
    r.p.handle(cmd(K::SetCaretSounds, true));                      // busy again: the loop comes back
    EXPECT_TRUE(r.p.loop_playing());
    r.p.handle(cmd(K::SetNotificationSound, false));
    r.p.handle(cmd(K::Cue, true, 0.5f, Sound::NudgeCue));
    ASSERT_EQ(r.out.played.size(), 3u);
    EXPECT_EQ(r.out.played[1].sound, Sound::NudgeCue);
    EXPECT_FLOAT_EQ(r.out.played[1].volume, 0.5f);
    EXPECT_EQ(r.out.played[2].sound, Sound::LoadingLoop);
}

TEST(Sfx, AChatReplyChimesOnceUnderTheCaretSoundsSwitch) {
    // {caret sounds, notification sound, the chime plays}
    const std::tuple<bool, bool, bool> cases[] = {
        {true, false, true}, {true, true, true}, {false, true, false}, {false, false, false}};
    for (const auto& [caret, notification, plays] : cases) {
        FakeOutput out;
        Player p{out, caret, notification, [] { return Clock::time_point{}; }};
        p.handle(reply_chime());
        if (!plays) {
            EXPECT_TRUE(out.played.empty()) << caret << notification;
            EXPECT_EQ(out.opens, 0) << "no device is opened for a sound that is off";
            continue;
        }
        ASSERT_EQ(out.played.size(), 1u) << caret << notification;
        EXPECT_EQ(out.played[0].sound, Sound::FinishedChime);
        EXPECT_FLOAT_EQ(out.played[0].volume, 1.0f);
        EXPECT_FALSE(out.played[0].repeat);
        EXPECT_EQ(p.busy(), 0u) << "a chime is no busy operation";
    }
}

TEST(Sfx, OutputClosesAfterEightSilentSecondsAndReopens) {
    Rig r;
    r.p.handle(cmd(K::Cue, true, 1.0f, Sound::NudgeCue));
    EXPECT_TRUE(r.p.stream_open());
    r.p.tick();
    r.now += std::chrono::seconds(30);
    r.p.tick();
    EXPECT_TRUE(r.p.stream_open());  // still playing
    *r.out.played[0].finished = true;
    r.p.tick();  // silence starts now
    EXPECT_EQ(r.p.one_shots(), 0u);
    r.now += std::chrono::milliseconds(7999);
    r.p.tick();
    EXPECT_TRUE(r.p.stream_open());
    r.now += std::chrono::milliseconds(1);
    r.p.tick();
    EXPECT_FALSE(r.p.stream_open());
    r.p.handle(cmd(K::Cue, true, 1.0f, Sound::NudgeCue));
    EXPECT_TRUE(r.p.stream_open());
    EXPECT_EQ(r.out.opens, 2);
}

TEST(Sfx, NoDeviceSkipsSoundsAndKeepsCounting) {
    Rig r;
    r.out.device = false;
    for (int i = 0; i < 10; ++i) r.p.handle(cmd(K::Cue, true, 1.0f, Sound::NudgeCue));
    r.p.handle(cmd(K::LoadingStart));
    EXPECT_EQ(r.p.busy(), 1u);
    EXPECT_TRUE(r.out.played.empty());
    EXPECT_FALSE(r.p.stream_open());
    r.out.device = true;
    r.p.handle(cmd(K::Cue, true, 1.0f, Sound::NudgeCue));
    EXPECT_EQ(r.out.played.size(), 1u);
}

TEST(Sfx, SoundsAreWavFilesAndTheNudgeCueHasItsLength) {
    for (auto s : {Sound::LoadingLoop, Sound::FinishedChime, Sound::NudgeCue, Sound::DictationStart,
                   Sound::DictationRelease}) {
        const auto& b = sound_bytes(s);
        ASSERT_GT(b.size(), 44u);
        EXPECT_EQ(b.substr(0, 4), "RIFF");
        EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    }
    EXPECT_EQ(sound_bytes(Sound::NudgeCue).size(), 26532u);
}

TEST(Sfx, NudgeCueCommandClampsTheVolume) {
    // Shared with the sound thread: what it played, under a lock.
    struct Recording : AudioOutput {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<float> volumes;
        struct P : Playing {
            bool finished() override { return true; }
            void stop() override {}
        };
        struct S : OutputStream {
            Recording* r;
            explicit S(Recording* r) : r(r) {}
            Result<std::unique_ptr<Playing>> play(Sound, float v, bool) override {
                std::lock_guard l(r->mu);
                r->volumes.push_back(v);
                r->cv.notify_all();
                return std::unique_ptr<Playing>(std::make_unique<P>());
            }
        };
        Result<std::unique_ptr<OutputStream>> open() override {
            return std::unique_ptr<OutputStream>(std::make_unique<S>(this));
        }
    };
    auto out = std::make_shared<Recording>();
    auto thread = std::make_shared<SoundThread>();
    CommandTable table;
    register_sfx_commands(table, thread);
    CommandContext ctx{"play_nudge_cue", "settings", nullptr};
    auto cue = [&](const nlohmann::json& args) { return (*table.find("play_nudge_cue"))(args, ctx); };
    // Before the thread starts the cue is dropped without an error.
    EXPECT_TRUE(cue({{"volume", 0.5}}));
    EXPECT_FALSE(cue({{"volume", "loud"}}));
    EXPECT_FALSE(cue(nlohmann::json::object()));
    thread->start(out, true, true);
    EXPECT_TRUE(cue({{"volume", 3.0}}));
    EXPECT_TRUE(cue({{"volume", -1}}));
    EXPECT_TRUE(cue({{"volume", 0.25}}));
    std::unique_lock l(out->mu);
    ASSERT_TRUE(out->cv.wait_for(l, std::chrono::seconds(10), [&] { return out->volumes.size() == 3; }));
    EXPECT_EQ(out->volumes, (std::vector<float>{1.0f, 0.0f, 0.25f}));
}

// An output whose device open blocks until the test lets it go, as a sound
// library stuck on a stale lock of the audio server does.
struct GateOutput : AudioOutput {
    std::mutex mu;
    std::condition_variable cv;
    bool hang = true;
    int opens = 0;
    Result<std::unique_ptr<OutputStream>> open() override {
        std::unique_lock l(mu);
        ++opens;
        cv.notify_all();
        (void)cv.wait_for(l, ::tarnwick::testing::kDaemonPatience, [&] { return !hang; });
        return fail("no device");
    }
    bool wait_opened() {
        std::unique_lock l(mu);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return opens > 0; });
    }
    void let_go() {
        std::lock_guard l(mu);
        hang = false;
        cv.notify_all();
    }
};

TEST(Sfx, AnEndWaitsForAThreadThatAnswers) {
    auto out = std::make_shared<GateOutput>();
    out->let_go();
    {
        SoundThread sounds;
        sounds.start(out, true, true);
        sounds.send(cmd(K::Cue, false, 1.0f, Sound::NudgeCue));
        ASSERT_TRUE(out->wait_opened());
    }
    // Joined: the thread and its hold on the output are gone.
    EXPECT_EQ(out.use_count(), 1);
    // Never started: the end has nothing to wait for.
    SoundThread idle;
}

}  // namespace
}  // namespace tarnwick::gui::sfx

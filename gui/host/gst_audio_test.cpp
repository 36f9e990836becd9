#include "gui/host/gst_audio.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

namespace tarnwick::gui {
namespace {

// One real cue through GStreamer to whatever sink the machine has; the bus
// messages arrive on the default main context, which the test turns.
TEST(GstAudio, ACuePlaysToItsEndAndALoopRepeatsUntilStopped) {
    auto out = make_gst_audio_output();
    auto stream = out->open();
    if (!stream) GTEST_SKIP() << "no audio output on this machine: " << stream.error().message();
    auto cue = (*stream)->play(sfx::Sound::DictationStart, 0.0f, false);
    ASSERT_TRUE(cue) << cue.error().message();
    auto loop = (*stream)->play(sfx::Sound::DictationRelease, 0.0f, true);
    ASSERT_TRUE(loop) << loop.error().message();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(*cue)->finished() && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE((*cue)->finished());
    // The repeating sound (as short as the cue) is still going.
    EXPECT_FALSE((*loop)->finished());
    (*loop)->stop();
    EXPECT_TRUE((*loop)->finished());
}

// A device that does not answer (the check of the sink blocks, as a sound
// library on a stale lock of the audio server does): the open fails once
// its wait is over, and a sound thread that tried it ends when asked, joined.
TEST(GstAudio, ADeviceThatDoesNotAnswerFailsTheOpenAndHoldsNoSoundThread) {
    std::mutex mu;
    std::condition_variable cv;
    bool answer = false;
    int checks = 0, returned = 0;
    auto out = make_gst_audio_output(std::chrono::milliseconds(50), [&](GstElement*) {
        std::unique_lock l(mu);
        ++checks;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(60), [&] { return answer; });
        ++returned;
        cv.notify_all();
        return true;
    });
    auto stream = out->open();
    if (!stream && stream.error().message().find("did not answer") == std::string::npos)
        GTEST_SKIP() << "no audio elements on this machine: " << stream.error().message();
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), "the default audio output did not answer within 50 ms");
    {
        sfx::SoundThread sounds;
        sounds.start(out, true, true);
        sfx::SfxCommand cue;
        cue.kind = sfx::SfxCommand::Kind::Cue;
        cue.sound = sfx::Sound::NudgeCue;
        sounds.send(cue);
        std::unique_lock l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return checks >= 2; }));
    }  // ends (joined) while the device still has not answered
    std::unique_lock l(mu);
    EXPECT_EQ(returned, 0);
    // The device answers at last: GStreamer's threads finish the checks.
    answer = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return returned == checks; }));
}

}  // namespace
}  // namespace tarnwick::gui

#include "gui/host/gst_audio.h"

#include <chrono>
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

}  // namespace
}  // namespace tarnwick::gui

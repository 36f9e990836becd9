#include "gui/transcription/capture.h"

#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace tarnwick::gui::transcription {
namespace {

using namespace std::chrono_literals;

struct Parts {
    std::shared_ptr<audio::FrameQueue> queue = std::make_shared<audio::FrameQueue>();
    std::shared_ptr<audio::Meters> meters = std::make_shared<audio::Meters>();
    std::shared_ptr<audio::CaptureHealth> health = std::make_shared<audio::CaptureHealth>();
};

std::vector<audio::Frame> drain(audio::FrameQueue& q) {
    // A closed queue still hands out what it holds.
    q.close();
    std::vector<audio::Frame> out;
    std::stop_source never;
    while (auto f = q.pop(never.get_token())) out.push_back(std::move(*f));
    return out;
}

TEST(FrameCutter, CutsFramesAndMeasuresTheLevel) {
    Parts p;
    audio::FrameCutter cut(p.queue, p.meters, p.health);
    // 1.005 s of a 0.2 sine: 100 whole frames, the rest waits.
    std::vector<std::int16_t> tone(24120);
    for (std::size_t n = 0; n < tone.size(); ++n)
        tone[n] = static_cast<std::int16_t>(std::sin(n / 24000.0 * 440 * 6.283185307) * 0.2 * 32767);
    for (std::size_t off = 0; off < tone.size(); off += 480)
        cut.feed(std::span(tone).subspan(off, std::min<std::size_t>(480, tone.size() - off)));
    const auto frames = drain(*p.queue);
    ASSERT_EQ(frames.size(), 100u);
    for (const auto& f : frames) ASSERT_EQ(f.size(), audio::kFrameSamples);
    EXPECT_EQ(frames[0][1], tone[1]);
    EXPECT_NEAR(p.meters->peak.load(), 1414, 20);
    EXPECT_NEAR(p.meters->level.load(), 707, 10);
    EXPECT_EQ(p.health->lost_frames.load(), 0u);
}

TEST(FrameCutter, SilenceAndAFullQueue) {
    Parts p;
    audio::FrameCutter cut(p.queue, p.meters, p.health);
    const std::vector<std::int16_t> silence(240 * (audio::FrameQueue::kCapacity + 5), 0);
    cut.feed(silence);
    EXPECT_EQ(p.meters->peak.load(), 0u);
    EXPECT_EQ(p.meters->level.load(), 0u);
    EXPECT_EQ(p.health->lost_frames.load(), 5u) << "frames the queue refuses are counted, capture goes on";
}

TEST(MicrophoneChoice, ReadAndStore) {
    testing::TempDir dir;
    const auto file = dir.path() / "dictation-input.json";
    EXPECT_EQ(audio::read_input_choice(file), "auto");
    struct Case {
        const char* content;
        const char* want;
    };
    for (const Case& c : std::initializer_list<Case>{{"\"system\"", "system"},
                                                     {" \n\"device:Headset\"\t", "device:Headset"},
                                                     {"5", "auto"},
                                                     {"\"system\" trailing", "auto"},
                                                     {"\xff\xfe", "auto"}}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        EXPECT_EQ(audio::read_input_choice(file), c.want) << c.content;
    }
    const std::vector<std::string> devices{"Headset", ""};
    struct Store {
        const char* value;
        const char* error;  // none: stored
    };
    for (const Store& s : std::initializer_list<Store>{{"auto", nullptr},
                                                       {"system", nullptr},
                                                       {"device:Headset", nullptr},
                                                       {"device:", nullptr},
                                                       {"device:headset", "That microphone is no longer available"},
                                                       {"SYSTEM", "Invalid microphone selection"},
                                                       {"device", "Invalid microphone selection"},
                                                       {"", "Invalid microphone selection"}}) {
        const auto before = audio::read_input_choice(file);
        auto r = audio::write_input_choice(file, s.value, devices);
        if (s.error) {
            ASSERT_FALSE(r) << s.value;
            EXPECT_EQ(r.error().message(), s.error);
            EXPECT_EQ(audio::read_input_choice(file), before) << "a refused choice changes nothing";
        } else {
            ASSERT_TRUE(r) << s.value;
            EXPECT_EQ(audio::read_input_choice(file), s.value);
        }
    }
}

TEST(Capture, TheTestToneStandsInForTheMicrophone) {
    Parts p;
    audio::CaptureOptions o;
    o.test_tone = true;
    auto c = audio::Capture::start(o, p.queue, p.meters, p.health);
    ASSERT_TRUE(c) << c.error().message();
    std::stop_source stop;
    std::vector<audio::Frame> got;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got.size() < 50 && std::chrono::steady_clock::now() < until) {
        std::jthread wake([&] {
            std::this_thread::sleep_for(200ms);
            stop.request_stop();
        });
        while (auto f = p.queue->pop(stop.get_token())) got.push_back(std::move(*f));
        stop = std::stop_source();
    }
    ASSERT_GE(got.size(), 50u);
    for (const auto& f : got) ASSERT_EQ(f.size(), audio::kFrameSamples);
    // A 440 Hz sine of a fifth of full scale, 24 kHz.
    std::int16_t max = 0;
    for (const auto& f : got)
        for (auto s : f) max = std::max<std::int16_t>(max, s);
    EXPECT_NEAR(max, 6553, 60);
    EXPECT_NEAR(p.meters->peak.load(), 1414, 40);
    EXPECT_GT(p.meters->level.load(), 600u);
    (*c)->stop();
    EXPECT_EQ(p.meters->level.load(), 0u);
}

}  // namespace
}  // namespace tarnwick::gui::transcription

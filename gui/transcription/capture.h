// The microphone of one dictation press, through GStreamer: the chosen input
// (the default source of PulseAudio or PipeWire, or a device picked by
// name), converted to 24 kHz mono signed 16-bit samples, cut into frames of
// 240 samples (10 ms) and put into the pipeline's frame queue without ever
// waiting. Beside the audio it keeps the input level for the meter, the
// loudest moment of the press (to tell a silent press) and a health record.
//
// In test mode a generated 440 Hz tone (GStreamer's audiotestsrc) stands in
// for the microphone and runs through the same conversion and framing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"
#include "base/mutex_variants.h"
#include "base/result.h"

namespace tarnwick::gui::transcription::audio {

inline constexpr std::size_t kFrameSamples = 240;
inline constexpr std::uint32_t kSampleRate = 24000;
using Frame = std::vector<std::int16_t>;

// The bounded queue (300 frames, 3 s) from the capture to the audio pump.
// The capture only tries; the pump waits.
class FrameQueue {
public:
    static constexpr std::size_t kCapacity = 300;
    bool try_push(Frame f);
    // The next frame; none once `stop` is requested or the queue is closed
    // and empty.
    std::optional<Frame> pop(std::stop_token stop);
    // Drops the frames waiting: audio a stopped capture left that is to be
    // thrown away, not pumped.
    void clear();
    void close();

private:
    Mutex mu_;
    StopCondVar cv_;
    std::deque<Frame> frames_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
};

// Level (thousandths, smoothed) and peak (RMS x 10000) of the input.
struct Meters {
    std::atomic<std::uint32_t> level{0};
    std::atomic<std::uint32_t> peak{0};
};

// The health of one press's stream.
struct CaptureHealth {
    Mutex error_mu;
    std::optional<std::string> stream_error GUARDED_BY(error_mu);  // the first error only
    std::atomic<std::uint32_t> lost_frames{0};
    std::atomic<bool> stream_failed{false};
    void note_error(const std::string& text);
    std::optional<std::string> take_error();
};

// Cuts 24 kHz mono samples into frames and keeps the meters; one per press,
// fed from the stream's thread only.
class FrameCutter {
public:
    FrameCutter(std::shared_ptr<FrameQueue> queue, std::shared_ptr<Meters> meters,
                std::shared_ptr<CaptureHealth> health);
    void feed(std::span<const std::int16_t> samples);

private:
    std::shared_ptr<FrameQueue> queue_;
    std::shared_ptr<Meters> meters_;
    std::shared_ptr<CaptureHealth> health_;
    Frame current_;
    float smoothed_ = 0;
};

// The stored microphone choice: "auto", "system" or "device:<name>", in
// dictation-input.json beside the settings file.
std::filesystem::path input_choice_path();
std::string read_input_choice(const std::filesystem::path& file);
// Validates and stores a choice ("Invalid microphone selection", "That
// microphone is no longer available", or the system's error text).
Result<void> write_input_choice(const std::filesystem::path& file, const std::string& selected,
                                const std::vector<std::string>& devices);

// The capture-capable input devices by display name, in the system's order.
// The sound server is asked on a thread of its own: a caller waits a few
// seconds at most, and not at all once end_device_waits was called.
Result<std::vector<std::string>> list_input_devices();
// At the program's end: a device list still being read is waited for no
// longer, and none is read any more.
void end_device_waits();
// {"devices", "selected", "actual"} for the settings page.
Result<nlohmann::json> dictation_inputs(const std::filesystem::path& choice_file);

struct CaptureOptions {
    bool test_tone = false;
    std::filesystem::path choice_file;
    // How long the stream may take to start.
    std::chrono::milliseconds start_timeout{5000};
};

// Loads the audio layer ahead of the first press (its first start reads the
// plugin registry, which can take seconds on a busy machine).
Result<void> prepare();

// One press's running capture; stopping (or dropping) it releases the
// microphone and sets the level to 0.
class Capture {
public:
    static Result<std::unique_ptr<Capture>> start(const CaptureOptions& options, std::shared_ptr<FrameQueue> queue,
                                                  std::shared_ptr<Meters> meters,
                                                  std::shared_ptr<CaptureHealth> health);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    void stop();

    struct Impl;

private:
    Capture() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::gui::transcription::audio

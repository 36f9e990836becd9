// The sound thread's audio output through GStreamer: each sound is a small
// pipeline from the encoded bytes in memory to the desktop's default audio
// sink; a repeating sound starts over at its end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <gst/gst.h>

#include "gui/shell/sfx.h"

namespace tarnwick::gui {

// How an output checks that the default sink can get ready (a state change
// of `sink` to READY and back); replaceable for tests.
using SinkCheck = std::function<bool(GstElement* sink)>;

// `answer_within`: how long an open waits for the device. The check runs on
// GStreamer's own thread pool, not on the caller's: a sound library stuck on
// the device (a stale lock of the audio server, a device that never
// answers) makes the open fail after that time, and the sound thread, which
// the program joins at its end, is never held by it.
std::shared_ptr<sfx::AudioOutput> make_gst_audio_output(std::chrono::milliseconds answer_within = std::chrono::seconds(3),
                                                        SinkCheck check = {});

}  // namespace tarnwick::gui

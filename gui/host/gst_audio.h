// The sound thread's audio output through GStreamer: each sound is a small
// pipeline from the encoded bytes in memory to the desktop's default audio
// sink; a repeating sound starts over at its end.
#pragma once

#include <memory>

#include "gui/shell/sfx.h"

namespace tarnwick::gui {

std::shared_ptr<sfx::AudioOutput> make_gst_audio_output();

}  // namespace tarnwick::gui

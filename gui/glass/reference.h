// The glass material drawn on the CPU: the same decoded passes, the same
// per-pixel computation and half rounding as the GL programs, one pixel at
// a time: the measure the GL renderer is tested and benchmarked against.
#pragma once

#include "base/result.h"
#include "gui/glass/material_inputs.h"

namespace tarnwick::gui::glass {

// B, G, R, A bytes in render-target rows, like the GL replay.
Result<Bytes> reference_replay(const MaterialInputs& inputs);

}  // namespace tarnwick::gui::glass

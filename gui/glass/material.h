// The glass material of one frame: the captured pixels under the lens, where
// the lens sits in them, its size and the display scale become a material
// input set; a replay (the GL renderer, or the CPU reference) draws it; the
// result comes back as an image of the same size with the glass drawn in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/result.h"
#include "gui/glass/material_inputs.h"

namespace tarnwick::gui::glass {

class GpuProfiler;

struct MaterialRequest {
    std::uint32_t width = 0, height = 0;
    const Bytes* pixels = nullptr;  // width x height x 4: R, G, B, A, rows top to bottom
    float cx = 0, cy = 0;           // lens centre, pixels from the image's top-left
    float sx = 0, sy = 0;           // lens size, points
    float scale = 1;                // pixels per point
};

// Draws a decoded input set; answers B, G, R, A bytes, render-target rows
// (the backdrop's last row first).
using ReplayFn = std::function<Result<Bytes>(const MaterialInputs&)>;

// The input set of one frame; "Invalid native material frame" when the
// request is out of range.
Result<MaterialInputs> prepare_material_inputs(const MaterialRequest& req);

// One render without supersampling: R, G, B, A rows top to bottom.
Result<Bytes> render_material(const ReplayFn& replay, const MaterialRequest& req, GpuProfiler* profiler = nullptr);

// The frame as the overlay asks for it, supersampled by the factor
// `sample_factor` chooses.
Result<Bytes> display_material(const ReplayFn& replay, const MaterialRequest& req, GpuProfiler* profiler = nullptr);

// GLASS_SAMPLES: a value from 1 to 4 (optional "+", digits only) is the
// factor; anything else gives 2 below a scale of 2 and 1 from 2 on.
std::uint32_t sample_factor(const char* env_value, float scale);

}  // namespace tarnwick::gui::glass

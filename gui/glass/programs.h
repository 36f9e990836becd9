// The GLSL text of the material's shading programs. Each text holds both
// stages: compiled once with STAGE_VERTEX defined and once with
// STAGE_FRAGMENT, after a version line.
#pragma once

#include <string>

#include "gui/glass/material_inputs.h"

namespace tarnwick::gui::glass {

// The text of the program that draws passes of this kind.
const std::string& program_source(PassProgram program);

}  // namespace tarnwick::gui::glass

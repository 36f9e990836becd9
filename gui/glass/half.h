// 16-bit IEEE half floats: the storage format of the glass material's
// textures and the precision its shading programs round to after most
// operations (round to nearest, ties to even).
#pragma once

#include <cstdint>

namespace tarnwick::gui::glass {

std::uint16_t float_to_half(float v);
float half_to_float(std::uint16_t h);
// v rounded to the nearest half and widened again.
inline float half_round(float v) { return half_to_float(float_to_half(v)); }

}  // namespace tarnwick::gui::glass

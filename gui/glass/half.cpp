#include "gui/glass/half.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tarnwick::gui::glass {

std::uint16_t float_to_half(float v) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    std::int32_t e = static_cast<std::int32_t>((bits >> 23) & 0xFFu);
    std::uint32_t mant = bits & 0x7FFFFFu;
    if (e == 255 && mant != 0) return 0x7E00;
    if (e < 102) return sign;
    if (e >= 143) return static_cast<std::uint16_t>(sign | 0x7C00u);
    std::int32_t shift = std::clamp(126 - e, 13, 24);
    std::uint32_t m = mant | 0x800000u;
    std::uint32_t rounded = (m + (1u << (shift - 1)) - 1u + ((m >> shift) & 1u)) >> shift;
    std::uint32_t h = (static_cast<std::uint32_t>(std::max(e - 113, 0)) << 10) + rounded;
    return static_cast<std::uint16_t>(sign | h);
}

float half_to_float(std::uint16_t h) {
    std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t e = (h >> 10) & 0x1Fu;
    std::uint32_t m = h & 0x3FFu;
    std::uint32_t bits;
    if (e == 0) {
        if (m == 0) {
            bits = sign;
        } else {
            // Subnormal: normalise.
            int shift = 0;
            while (!(m & 0x400u)) {
                m <<= 1;
                ++shift;
            }
            m &= 0x3FFu;
            bits = sign | (static_cast<std::uint32_t>(113 - shift) << 23) | (m << 13);
        }
    } else if (e == 31) {
        bits = sign | 0x7F800000u | (m << 13);
    } else {
        bits = sign | ((e + 112u) << 23) | (m << 13);
    }
    return std::bit_cast<float>(bits);
}

}  // namespace tarnwick::gui::glass

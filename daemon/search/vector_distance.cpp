#include "daemon/search/vector_distance.h"

#include <immintrin.h>

#include <cstring>

namespace tarnwick::search::vector {

float f16_to_f32(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t exp = (h >> 10) & 0x1fu;
    std::uint32_t man = h & 0x3ffu;
    std::uint32_t bits;
    if (exp == 0x1f) {
        bits = sign | 0x7f800000u | (man << 13);  // infinity or NaN
    } else if (exp != 0) {
        bits = sign | ((exp + 112) << 23) | (man << 13);
    } else if (man == 0) {
        bits = sign;
    } else {
        // Subnormal: shift the mantissa up until its leading bit is implicit.
        exp = 113;
        while ((man & 0x400u) == 0) {
            man <<= 1;
            --exp;
        }
        bits = sign | (exp << 23) | ((man & 0x3ffu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

namespace {

// binary32 to binary16, round to nearest even, overflow to infinity.
std::uint16_t float_to_half(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t abs = x & 0x7fffffffu;
    if (abs >= 0x7f800000u) return sign | (abs > 0x7f800000u ? 0x7e00u : 0x7c00u);
    if (abs >= 0x477ff000u) return sign | 0x7c00u;  // rounds past the largest half
    if (abs < 0x38800000u) {
        // Subnormal half (or zero): add the implicit bit and shift, rounding.
        if (abs < 0x33000000u) return sign;
        const std::uint32_t e = abs >> 23;
        const std::uint32_t m = (abs & 0x7fffffu) | 0x800000u;
        const std::uint32_t shift = 126 - e;  // the half's unit is 2^-24
        std::uint32_t half = m >> shift;
        const std::uint32_t rest = m & ((1u << shift) - 1);
        const std::uint32_t mid = 1u << (shift - 1);
        if (rest > mid || (rest == mid && (half & 1u))) ++half;
        return sign | static_cast<std::uint16_t>(half);
    }
    std::uint32_t half = ((abs >> 13) - (112u << 10));
    const std::uint32_t rest = abs & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
    return sign | static_cast<std::uint16_t>(half);
}

#if defined(__x86_64__) || defined(__i386__)
#define TW_F16_X86 1

__attribute__((target("avx2,f16c"))) inline __m256 load_halves(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) inline __m256 load_eight(const float* p) { return _mm256_loadu_ps(p); }
__attribute__((target("avx2,f16c"))) inline __m256 load_eight(const std::uint16_t* p) { return load_halves(p); }
__attribute__((target("f16c"))) inline float widen_one(std::uint16_t h) { return _cvtsh_ss(h); }
inline float widen_one(float f) { return f; }

// Four independent sums keep the conversions and multiply-adds of 32 values
// in flight at once. `a` is read as halves or, already widened, as floats:
// the sums and their order are the same, so is the result.
template <typename A>
__attribute__((target("avx2,fma,f16c"))) inline float ip_avx2(const A* a, const std::uint16_t* b, std::size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm256_fmadd_ps(load_eight(a + i), load_halves(b + i), s0);
        s1 = _mm256_fmadd_ps(load_eight(a + i + 8), load_halves(b + i + 8), s1);
        s2 = _mm256_fmadd_ps(load_eight(a + i + 16), load_halves(b + i + 16), s2);
        s3 = _mm256_fmadd_ps(load_eight(a + i + 24), load_halves(b + i + 24), s3);
    }
    for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(load_eight(a + i), load_halves(b + i), s0);
    s0 = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
    __m128 q = _mm_add_ps(_mm256_castps256_ps128(s0), _mm256_extractf128_ps(s0, 1));
    q = _mm_add_ps(q, _mm_movehl_ps(q, q));
    q = _mm_add_ss(q, _mm_movehdup_ps(q));
    float sum = _mm_cvtss_f32(q);
    for (; i < n; ++i) sum += widen_one(a[i]) * widen_one(b[i]);
    return 1.0f - sum;
}

__attribute__((target("avx2,fma,f16c"))) float f16_ip_avx2(const std::uint16_t* a, const std::uint16_t* b,
                                                             std::size_t n) {
    return ip_avx2(a, b, n);
}
__attribute__((target("avx2,fma,f16c"))) float f32_f16_ip_avx2(const float* a, const std::uint16_t* b,
                                                                 std::size_t n) {
    return ip_avx2(a, b, n);
}

__attribute__((target("avx2,f16c"))) void f32_to_f16_avx2(const float* in, std::uint16_t* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    for (; i < n; ++i) out[i] = float_to_half(in[i]);
}

bool cpu_has_f16_units() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                            __builtin_cpu_supports("f16c");
    return yes;
}
#else
#define TW_F16_X86 0
#endif

}  // namespace

float f16_ip_distance_portable(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += f16_to_f32(a[i]) * f16_to_f32(b[i]);
    return 1.0f - sum;
}

float f32_f16_ip_distance_portable(const float* a, const std::uint16_t* b, std::size_t n) {
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * f16_to_f32(b[i]);
    return 1.0f - sum;
}

F32F16Distance f32_f16_ip_distance() {
#if TW_F16_X86
    if (cpu_has_f16_units()) return &f32_f16_ip_avx2;
#endif
    return &f32_f16_ip_distance_portable;
}

bool f16_vectorised() {
#if TW_F16_X86
    return cpu_has_f16_units();
#else
    return false;
#endif
}

F16Distance f16_ip_distance() {
#if TW_F16_X86
    if (cpu_has_f16_units()) return &f16_ip_avx2;
#endif
    return &f16_ip_distance_portable;
}

void f32_to_f16(const float* in, std::uint16_t* out, std::size_t n) {
#if TW_F16_X86
    if (cpu_has_f16_units()) return f32_to_f16_avx2(in, out, n);
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = float_to_half(in[i]);
}

}  // namespace tarnwick::search::vector

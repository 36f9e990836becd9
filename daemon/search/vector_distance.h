// The inner-product distance of the vector index on half-precision vectors,
// with the CPU's vector units when it has them.
//
// Every step of an HNSW add or search compares two stored f16 vectors; done
// one scalar conversion at a time this is where nearly all of an add's time
// goes. With AVX2, FMA and F16C (checked once at run time, so the program
// still runs on older CPUs) eight halves are widened and multiplied per
// instruction.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::search::vector {

// 1 − Σ a[i]·b[i] over `n` IEEE half-precision values, summed in 32-bit floats.
using F16Distance = float (*)(const std::uint16_t* a, const std::uint16_t* b, std::size_t n);

// The fastest form this CPU runs.
F16Distance f16_ip_distance();

// The same distance with `a` already widened to 32-bit floats (exactly, so
// the result is the same to the bit): an add compares one new vector with
// thousands of stored ones and widens it once.
using F32F16Distance = float (*)(const float* a, const std::uint16_t* b, std::size_t n);
F32F16Distance f32_f16_ip_distance();
float f32_f16_ip_distance_portable(const float* a, const std::uint16_t* b, std::size_t n);
// The portable form (one value at a time), for CPUs without the vector
// instructions and to check the fast form against.
float f16_ip_distance_portable(const std::uint16_t* a, const std::uint16_t* b, std::size_t n);
// True when f16_ip_distance() is the vectorised form.
bool f16_vectorised();

// IEEE half precision to f32, exactly.
float f16_to_f32(std::uint16_t h);

// f32 to IEEE half precision, rounding to nearest even (what the index
// itself does when it is handed 32-bit floats), `n` values.
void f32_to_f16(const float* in, std::uint16_t* out, std::size_t n);

}  // namespace tarnwick::search::vector

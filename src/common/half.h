#pragma once

#include <cstdint>
#include <span>

// IEEE 754 binary16 and bfloat16 conversion. Narrowing rounds to nearest, ties to even;
// out-of-range values become infinities of the same sign; NaN stays NaN with its quiet bit set.
// Widening is exact.
namespace corvane::common {

std::uint16_t f32_to_f16_bits(float value);
float f16_bits_to_f32(std::uint16_t bits);

std::uint16_t f32_to_bf16_bits(float value);
// A NaN word gets its quiet bit (0x0040) set.
float bf16_bits_to_f32(std::uint16_t bits);

// Bulk forms (the processor's conversion instructions where present). `out` must be at least
// as long as `in`; only in.size() values are written.
void f32_to_f16_bits(std::span<const float> in, std::span<std::uint16_t> out);
void f16_bits_to_f32(std::span<const std::uint16_t> in, std::span<float> out);
void f32_to_bf16_bits(std::span<const float> in, std::span<std::uint16_t> out);
void bf16_bits_to_f32(std::span<const std::uint16_t> in, std::span<float> out);

}  // namespace corvane::common

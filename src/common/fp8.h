#pragma once

#include <cstdint>

// OCP 8-bit floating point. E4M3 has no infinities and one NaN pattern per sign (S.1111.111);
// E5M2 follows IEEE 754 (infinities, several NaNs). Narrowing rounds to nearest, ties to even,
// saturates out-of-range values and infinities to the largest finite value of the sign (448 for
// E4M3, 57344 for E5M2), and maps NaN to 0x7F (E4M3) or 0x7E (E5M2) with the input's sign.
// Widening is exact.
namespace corvane::common {

std::uint8_t f32_to_fp8_e4m3_bits(float value);
std::uint8_t f32_to_fp8_e5m2_bits(float value);

float fp8_e4m3_bits_to_f32(std::uint8_t bits);
float fp8_e5m2_bits_to_f32(std::uint8_t bits);

}  // namespace corvane::common

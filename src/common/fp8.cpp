#include "common/fp8.h"

#include <bit>
#include <cmath>
#include <limits>

namespace corvane::common {
namespace {

struct Fp8Format {
  int mantissa_bits;
  int bias;
  float largest;
  std::uint8_t largest_code;
  std::uint8_t nan_code;
};

constexpr Fp8Format kE4M3{3, 7, 448.0f, 0x7E, 0x7F};
constexpr Fp8Format kE5M2{2, 15, 57344.0f, 0x7B, 0x7E};

// Integer rounding on the f32 bits: no libm calls, so the row loops of the KV pages stay fast.
std::uint8_t narrow(float value, const Fp8Format& f) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint8_t sign = (bits >> 31) != 0 ? 0x80 : 0x00;
  const std::uint32_t abs = bits & 0x7FFFFFFFu;
  if (abs > 0x7F800000u) return sign | f.nan_code;
  const float magnitude = std::bit_cast<float>(abs);
  if (magnitude >= f.largest) return sign | f.largest_code;  // also catches infinity

  const int m = f.mantissa_bits;
  // Smallest normal of the format: 2^(1 - bias), as f32 bits.
  const std::uint32_t smallest_normal = static_cast<std::uint32_t>(127 + 1 - f.bias) << 23;
  if (abs < smallest_normal) {
    // Count units of the smallest subnormal, 2^(1 - bias - m). Scaling by a power of two is
    // exact; adding and removing 2^23 rounds to an integer, ties to even. A count of 2^m is
    // the smallest normal, whose code is the same number.
    const float units = magnitude * std::bit_cast<float>(static_cast<std::uint32_t>(127 + f.bias - 1 + m) << 23);
    const auto q = static_cast<std::uint32_t>((units + 0x1p23f) - 0x1p23f);
    return sign | static_cast<std::uint8_t>(q);
  }
  // Round the mantissa to m bits, ties to even; a carry moves into the exponent as it should.
  const int shift = 23 - m;
  const std::uint32_t rounded =
      abs + ((1u << (shift - 1)) - 1u) + ((abs >> shift) & 1u);
  std::uint32_t code = (rounded >> shift) - (static_cast<std::uint32_t>(127 - f.bias) << m);
  if (code > f.largest_code) code = f.largest_code;
  return sign | static_cast<std::uint8_t>(code);
}

}  // namespace

std::uint8_t f32_to_fp8_e4m3_bits(float value) { return narrow(value, kE4M3); }
std::uint8_t f32_to_fp8_e5m2_bits(float value) { return narrow(value, kE5M2); }

float fp8_e4m3_bits_to_f32(std::uint8_t bits) {
  const float sign = (bits & 0x80) != 0 ? -1.0f : 1.0f;
  const int exponent = (bits >> 3) & 0xF;
  const int mantissa = bits & 0x7;
  if (exponent == 0xF && mantissa == 0x7) return std::numeric_limits<float>::quiet_NaN();
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -9);
  return sign * std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, exponent - 7);
}

float fp8_e5m2_bits_to_f32(std::uint8_t bits) {
  const float sign = (bits & 0x80) != 0 ? -1.0f : 1.0f;
  const int exponent = (bits >> 2) & 0x1F;
  const int mantissa = bits & 0x3;
  if (exponent == 0x1F) {
    return mantissa != 0 ? std::numeric_limits<float>::quiet_NaN()
                         : sign * std::numeric_limits<float>::infinity();
  }
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -16);
  return sign * std::ldexp(1.0f + static_cast<float>(mantissa) / 4.0f, exponent - 15);
}

}  // namespace corvane::common

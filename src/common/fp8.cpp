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

std::uint8_t narrow(float value, const Fp8Format& f) {
  const std::uint8_t sign = (std::bit_cast<std::uint32_t>(value) >> 31) != 0 ? 0x80 : 0x00;
  if (std::isnan(value)) return sign | f.nan_code;
  const float magnitude = std::fabs(value);
  if (magnitude == 0.0f) return sign;
  if (magnitude >= f.largest) return sign | f.largest_code;  // also catches infinity

  const int m = f.mantissa_bits;
  if (magnitude < std::ldexp(1.0f, 1 - f.bias)) {
    // Below the smallest normal: count units of the smallest subnormal. nearbyint rounds ties
    // to even under the default rounding mode.
    const float q = std::nearbyint(std::ldexp(magnitude, f.bias - 1 + m));
    if (q == 0.0f) return sign;
    if (q >= static_cast<float>(1 << m)) return sign | static_cast<std::uint8_t>(1 << m);
    return sign | static_cast<std::uint8_t>(q);
  }
  // The exponent is read from the bits, not from log2, which can round up just below a power
  // of two. Every magnitude here is a normal f32.
  int e = static_cast<int>((std::bit_cast<std::uint32_t>(magnitude) >> 23) & 0xFF) - 127;
  auto q = static_cast<unsigned>(std::nearbyint(std::ldexp(magnitude, m - e)));
  if (q == (2u << m)) {  // rounding carried out of the mantissa
    q = 1u << m;
    ++e;
  }
  unsigned code = (static_cast<unsigned>(e + f.bias) << m) | (q - (1u << m));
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

/*
 * Tests the float-to-FP8 and FP8-to-float conversions in the E4M3 and E5M2 formats. Fixed tables
 * pin the edge cases. Infinities and values past the largest finite value saturate to the largest
 * finite code with their sign (448 for E4M3, 57344 for E5M2). NaN keeps its sign bit, and ties
 * round to the even code. Every finite code must survive widening and then narrowing. Narrowing is
 * also compared with a brute-force nearest-code search, on every midpoint between codes and on
 * random magnitudes.
 */
#include "common/fp8.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace corvane::common {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Pairs a format's two conversions so the same loops and the reference search can run over both
// formats.
struct Format {
  const char* name;
  std::uint8_t (*narrow)(float);
  float (*widen)(std::uint8_t);
};
const Format kE4M3{"E4M3", f32_to_fp8_e4m3_bits, fp8_e4m3_bits_to_f32};
const Format kE5M2{"E5M2", f32_to_fp8_e5m2_bits, fp8_e5m2_bits_to_f32};

TEST(Fp8Test, NarrowingTable) {
  struct Case {
    const Format* format;
    float in;
    std::uint8_t out;
  };
  // E4M3 has no infinity, so both 1000 and +inf narrow to 0x7E. Code 0x7F is NaN, and -NaN keeps
  // the sign as 0xFF.
  const Case cases[] = {
      {&kE4M3, 448.0f, 0x7E},   {&kE4M3, 1000.0f, 0x7E},  {&kE4M3, -kInf, 0xFE},
      {&kE4M3, kInf, 0x7E},     {&kE4M3, kNan, 0x7F},     {&kE4M3, -kNan, 0xFF},
      {&kE4M3, 1.0f, 0x38},     {&kE4M3, 0x1p-9f, 0x01},  {&kE4M3, 0x1p-10f, 0x00},
      {&kE4M3, -0x1p-10f, 0x80}, {&kE4M3, 0.015625f, 0x08}, {&kE4M3, 0.0f, 0x00},
      {&kE4M3, -0.0f, 0x80},    {&kE4M3, 3.0f * 0x1p-10f, 0x02},  // 1.5 units: ties to even
      {&kE4M3, 0x1p-6f - 0x1p-12f, 0x08},  // subnormal range rounding up to the smallest normal
      {&kE4M3, 1.0f + 0x1p-4f, 0x38},      // halfway between 1 and 1.125: even mantissa
      {&kE4M3, 1.0f + 3.0f * 0x1p-4f, 0x3A},
      {&kE4M3, 1.9375f, 0x40},             // halfway to 2: the carry moves into the exponent
      {&kE4M3, 440.0f, 0x7E},              // halfway between 416 and 448: even is 448
      {&kE4M3, 447.99f, 0x7E},
      {&kE5M2, 57344.0f, 0x7B}, {&kE5M2, kInf, 0x7B},     {&kE5M2, -kInf, 0xFB},
      {&kE5M2, 1e9f, 0x7B},     {&kE5M2, kNan, 0x7E},     {&kE5M2, 1.0f, 0x3C},
      {&kE5M2, 0x1p-16f, 0x01}, {&kE5M2, 0x1p-17f, 0x00}, {&kE5M2, 0x1p-14f, 0x04},
      {&kE5M2, -2.0f, 0xC0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.format->narrow(c.in), c.out) << c.format->name << " " << c.in;
  }
}

TEST(Fp8Test, WideningTable) {
  EXPECT_TRUE(std::isnan(fp8_e4m3_bits_to_f32(0x7F)));
  EXPECT_TRUE(std::isnan(fp8_e4m3_bits_to_f32(0xFF)));
  EXPECT_EQ(fp8_e4m3_bits_to_f32(0x7E), 448.0f);
  EXPECT_EQ(fp8_e4m3_bits_to_f32(0x78), 256.0f);  // exponent field 15 is finite in E4M3
  EXPECT_EQ(fp8_e4m3_bits_to_f32(0x01), 0x1p-9f);
  EXPECT_EQ(fp8_e4m3_bits_to_f32(0x87), -7.0f * 0x1p-9f);
  EXPECT_EQ(fp8_e5m2_bits_to_f32(0x7C), kInf);
  EXPECT_EQ(fp8_e5m2_bits_to_f32(0xFC), -kInf);
  EXPECT_TRUE(std::isnan(fp8_e5m2_bits_to_f32(0x7D)));
  EXPECT_EQ(fp8_e5m2_bits_to_f32(0x7B), 57344.0f);
  EXPECT_EQ(fp8_e5m2_bits_to_f32(0x03), 3.0f * 0x1p-16f);
}

// Skips codes that widen to NaN or infinity, such as E4M3 0x7F or E5M2 0x7C and up, so they are
// never candidates or round-trip inputs.
bool is_finite_code(const Format& f, std::uint8_t code) { return std::isfinite(f.widen(code)); }

TEST(Fp8Test, EveryFiniteCodeRoundTrips) {
  for (const Format* f : {&kE4M3, &kE5M2}) {
    for (int code = 0; code < 256; ++code) {
      const auto bits = static_cast<std::uint8_t>(code);
      if (!is_finite_code(*f, bits)) continue;
      EXPECT_EQ(f->narrow(f->widen(bits)), bits) << f->name << " code " << code;
    }
  }
}

// Nearest representable value by exhaustive search over the codes, ties to the even code.
std::uint8_t reference_narrow(const Format& f, float x) {
  std::uint8_t best = 0;
  double best_distance = std::numeric_limits<double>::infinity();
  const std::uint8_t sign = std::signbit(x) ? 0x80 : 0x00;
  // Only the positive codes are searched. The sign bit is taken from x and added back, so -0.0
  // gives 0x80.
  for (int code = 0; code < 0x80; ++code) {
    const auto bits = static_cast<std::uint8_t>(code);
    if (!is_finite_code(f, bits)) continue;
    const double distance = std::fabs(static_cast<double>(f.widen(bits)) - std::fabs(x));
    // On a tie a later code replaces the best only when its low bit is 0. For example, 1.0625 is
    // 0.0625 from both 0x38 (1.0) and 0x39 (1.125), and 0x38, found first and even, is kept.
    if (distance < best_distance || (distance == best_distance && (bits & 1) == 0)) {
      best = bits;
      best_distance = distance;
    }
  }
  return sign | best;
}

TEST(Fp8Test, NarrowingMatchesNearestCodeSearch) {
  std::mt19937 rng(7);
  for (const Format* f : {&kE4M3, &kE5M2}) {
    std::vector<float> samples;
    // Every code's value, its neighbours and the midpoints between adjacent codes.
    for (int code = 0; code < 0x7F; ++code) {
      const float a = f->widen(static_cast<std::uint8_t>(code));
      const float b = f->widen(static_cast<std::uint8_t>(code + 1));
      if (!std::isfinite(a) || !std::isfinite(b)) continue;
      const float mid = (a + b) / 2.0f;
      // Each midpoint and its two float neighbours probe every rounding boundary, from an exact
      // tie to either side of it.
      for (float v : {a, mid, std::nextafter(mid, 0.0f), std::nextafter(mid, b)}) {
        samples.push_back(v);
        samples.push_back(-v);
      }
    }
    std::uniform_real_distribution<float> exponent(-20.0f, 16.0f);
    // Magnitudes from 2^-20 to 2^16 cover values below the smallest subnormal, the subnormal and
    // normal ranges, and values past both formats' largest finite value.
    for (int i = 0; i < 20000; ++i) samples.push_back(std::exp2(exponent(rng)));
    const float largest = f == &kE4M3 ? 448.0f : 57344.0f;
    for (float x : samples) {
      // Values at or past the largest finite value are left out here; their saturation is checked
      // by the narrowing table.
      if (std::fabs(x) >= largest) continue;
      ASSERT_EQ(f->narrow(x), reference_narrow(*f, x)) << f->name << " " << x;
    }
  }
}

}  // namespace
}  // namespace corvane::common

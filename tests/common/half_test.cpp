#include "common/half.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvane::common {
namespace {

float f(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t bits_of(float value) { return std::bit_cast<std::uint32_t>(value); }

TEST(HalfTest, NarrowsToNearestEven) {
  struct Case {
    float in;
    std::uint16_t out;
  };
  const Case cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {65504.0f, 0x7BFF},                     // largest finite half
      {65519.99f, 0x7BFF},                    // below the midpoint to infinity
      {65520.0f, 0x7C00},                     // midpoint: ties to even, which is infinity
      {1e9f, 0x7C00},
      {-1e9f, 0xFC00},
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {-std::numeric_limits<float>::infinity(), 0xFC00},
      {std::ldexp(1.0f, -14), 0x0400},        // smallest normal
      {std::ldexp(1.0f, -24), 0x0001},        // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},        // half of it: ties to even zero
      {-std::ldexp(1.0f, -25), 0x8000},
      {std::nextafter(std::ldexp(1.0f, -25), 1.0f), 0x0001},
      {std::ldexp(3.0f, -25), 0x0002},        // 1.5 subnormal units: ties to even 2
      {std::ldexp(5.0f, -25), 0x0002},        // 2.5 units: ties to even 2
      {std::ldexp(2047.0f, -25), 0x0400},     // 1023.5 units: ties to even, the smallest normal
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},  // tie between 1 and its successor: even
      {1.0f + std::ldexp(3.0f, -11), 0x3C02},  // tie between odd 0x3C01 and 0x3C02
      {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3C01},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f32_to_f16_bits(c.in), c.out) << c.in;
  }
}

TEST(HalfTest, NanStaysNanWithQuietBit) {
  EXPECT_EQ(f32_to_f16_bits(f(0x7FC00000)), 0x7E00);
  EXPECT_EQ(f32_to_f16_bits(f(0x7F800001)), 0x7E00);  // signalling, payload below half precision
  EXPECT_EQ(f32_to_f16_bits(f(0x7FFFE000)), 0x7FFF);  // payload kept where it fits
  EXPECT_EQ(f32_to_f16_bits(f(0xFFC00000)), 0xFE00);
  EXPECT_EQ(bits_of(f16_bits_to_f32(0x7C01)), 0x7FC02000u);  // widened NaN: payload kept, quiet
  EXPECT_EQ(bits_of(f16_bits_to_f32(0xFE00)), 0xFFC00000u);
}

TEST(HalfTest, WideningIsExactForEveryHalf) {
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    const auto half = static_cast<std::uint16_t>(h);
    const float wide = f16_bits_to_f32(half);
    const std::uint32_t exponent = (h >> 10) & 0x1F;
    const std::uint32_t mantissa = h & 0x3FF;
    if (exponent == 0x1F) {
      if (mantissa == 0) {
        EXPECT_TRUE(std::isinf(wide)) << h;
      } else {
        ASSERT_TRUE(std::isnan(wide)) << h;
        EXPECT_EQ(f32_to_f16_bits(wide), h | 0x0200) << h;
      }
      EXPECT_EQ(std::signbit(wide), (h & 0x8000) != 0) << h;
      continue;
    }
    // Independent reference: the value the fields encode.
    const double magnitude = exponent == 0 ? std::ldexp(double(mantissa), -24)
                                           : std::ldexp(double(1024 + mantissa), int(exponent) - 25);
    const double expected = (h & 0x8000) ? -magnitude : magnitude;
    ASSERT_EQ(double(wide), expected) << h;
    ASSERT_EQ(std::signbit(wide), (h & 0x8000) != 0) << h;
    ASSERT_EQ(f32_to_f16_bits(wide), h) << h;  // round trip
  }
}

#if defined(__FLT16_MAX__)
// The compiler's own _Float16 conversion is an independent reference for rounding.
TEST(HalfTest, NarrowingMatchesCompilerConversion) {
  for (std::uint64_t x = 0; x <= 0xFFFFFFFFull; x += 4093) {
    const float value = f(static_cast<std::uint32_t>(x));
    if (std::isnan(value)) continue;
    const auto reference = std::bit_cast<std::uint16_t>(static_cast<_Float16>(value));
    ASSERT_EQ(f32_to_f16_bits(value), reference) << std::hex << x;
  }
}
#endif

TEST(HalfTest, BulkConversionsAgreeWithScalar) {
  // Covers the vector path (blocks of 8) and its scalar tail, NaNs included.
  std::vector<std::uint16_t> halves(0x10000 + 5);
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i);
  std::vector<float> wide(halves.size());
  f16_bits_to_f32(halves, wide);
  for (std::size_t i = 0; i < halves.size(); ++i) {
    ASSERT_EQ(bits_of(wide[i]), bits_of(f16_bits_to_f32(halves[i]))) << i;
  }

  std::vector<float> floats;
  for (std::uint64_t x = 0; x <= 0xFFFFFFFFull; x += 65521) floats.push_back(f(static_cast<std::uint32_t>(x)));
  floats.insert(floats.end(), {65520.0f, std::ldexp(1.0f, -25), std::ldexp(3.0f, -25), f(0x7F800001),
                               f(0xFFFFE000), -0.0f});
  std::vector<std::uint16_t> narrow(floats.size());
  f32_to_f16_bits(floats, narrow);
  for (std::size_t i = 0; i < floats.size(); ++i) {
    ASSERT_EQ(narrow[i], f32_to_f16_bits(floats[i])) << std::hex << bits_of(floats[i]);
  }

  std::vector<std::uint16_t> brain(floats.size());
  f32_to_bf16_bits(floats, brain);
  std::vector<float> back(floats.size());
  bf16_bits_to_f32(brain, back);
  for (std::size_t i = 0; i < floats.size(); ++i) {
    ASSERT_EQ(brain[i], f32_to_bf16_bits(floats[i]));
    ASSERT_EQ(bits_of(back[i]), bits_of(bf16_bits_to_f32(brain[i])));
  }
}

TEST(BFloat16Test, NarrowsToNearestEven) {
  struct Case {
    std::uint32_t in;
    std::uint16_t out;
  };
  const Case cases[] = {
      {0x3F800000, 0x3F80},  // 1.0
      {0xBF800000, 0xBF80},  // -1.0
      {0x7F800000, 0x7F80},  // +inf
      {0xFF800000, 0xFF80},  // -inf
      {0x3F808000, 0x3F80},  // exact tie, even stays
      {0x3F818000, 0x3F82},  // exact tie, odd rounds up
      {0x3F808001, 0x3F81},  // above the tie
      {0x3F807FFF, 0x3F80},  // below the tie
      {0x7F7FFFFF, 0x7F80},  // largest float rounds to infinity
      {0x00000001, 0x0000},  // tiny subnormal
      {0x7F800001, 0x7FC0},  // NaN with only the lowest mantissa bit: quiet bit set
      {0xFFC00001, 0xFFC0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f32_to_bf16_bits(f(c.in)), c.out) << std::hex << c.in;
  }
}

TEST(BFloat16Test, WidensIntoUpperHalf) {
  EXPECT_EQ(bf16_bits_to_f32(0x3F80), 1.0f);
  EXPECT_EQ(bits_of(bf16_bits_to_f32(0xC049)), 0xC0490000u);
  EXPECT_EQ(bits_of(bf16_bits_to_f32(0x7F80)), 0x7F800000u);
  EXPECT_EQ(bits_of(bf16_bits_to_f32(0x7F81)), 0x7FC10000u);  // NaN gets its quiet bit
  EXPECT_EQ(bits_of(bf16_bits_to_f32(0xFFC0)), 0xFFC00000u);
}

}  // namespace
}  // namespace corvane::common

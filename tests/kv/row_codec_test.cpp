#include "kv/row_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/fp8.h"

// The four-lane conversions against the one-value ones they must match bit for bit. Inputs come
// in lengths that are multiples of four, so every value goes through the lanes.
namespace corvane::kv::row_codec {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

const float kScales[] = {1.0f, 0.5f, 3.7f, 1.0f / 127.0f, 448.0f / 57344.0f, 0x1p-130f, 1e30f};

// A dense stride over every f32 bit pattern (both signs, subnormals, NaNs and infinities) and
// the values where rounding decides: halves of integers around ±127, the midpoints between
// neighbouring FP8 values and one ulp either side, and the format limits.
std::vector<float> sweep() {
  std::vector<float> out;
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4099) {
    out.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  }
  for (int k = -130; k <= 130; ++k) {
    for (float x : {k + 0.5f, k - 0.5f, static_cast<float>(k)}) {
      out.push_back(x);
      out.push_back(std::nextafter(x, kInf));
      out.push_back(std::nextafter(x, -kInf));
    }
  }
  for (int code = 0; code < 255; ++code) {
    for (bool e5m2 : {false, true}) {
      const auto widen = e5m2 ? common::fp8_e5m2_bits_to_f32 : common::fp8_e4m3_bits_to_f32;
      const float lo = widen(static_cast<std::uint8_t>(code));
      const float hi = widen(static_cast<std::uint8_t>(code + 1));
      if (!std::isfinite(lo) || !std::isfinite(hi)) continue;
      const float mid = lo + (hi - lo) / 2;
      for (float x : {mid, std::nextafter(mid, kInf), std::nextafter(mid, -kInf), lo}) {
        out.push_back(x);
        out.push_back(-x);
      }
    }
  }
  for (float x : {0.0f, -0.0f, kInf, -kInf, kNan, -kNan, std::numeric_limits<float>::denorm_min(),
                  std::numeric_limits<float>::min(), std::numeric_limits<float>::max(),
                  std::numeric_limits<float>::lowest(), 448.0f, 464.0f, 57344.0f, 61440.0f,
                  std::bit_cast<float>(0x7F800001u), std::bit_cast<float>(0xFFC00001u)}) {
    out.push_back(x);
  }
  while (out.size() % 4 != 0) out.push_back(0.0f);
  return out;
}

std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }

TEST(RowCodecTest, Int8QuantiseMatchesTheOneValueFormOverEveryRange) {
  const std::vector<float> values = sweep();
  std::vector<std::int8_t> out(values.size());
  for (float scale : kScales) {
    quantise_int8(values, scale, out.data());
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(out[i], quantise_int8_one(values[i], scale))
          << "value bits " << std::hex << bits_of(values[i]) << " scale " << scale;
    }
  }
}

TEST(RowCodecTest, Fp8EncodeMatchesTheOneValueFormOverEveryRange) {
  const std::vector<float> values = sweep();
  std::vector<std::uint8_t> out(values.size());
  for (bool e5m2 : {false, true}) {
    const auto narrow = e5m2 ? common::f32_to_fp8_e5m2_bits : common::f32_to_fp8_e4m3_bits;
    for (float scale : kScales) {
      encode_fp8(e5m2, values, scale, out.data());
      for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(out[i], narrow(values[i] / scale))
            << "e5m2 " << e5m2 << " value bits " << std::hex << bits_of(values[i]) << " scale " << scale;
      }
    }
  }
}

TEST(RowCodecTest, DecodeEveryCodeAsTheOneValueFormDoes) {
  std::vector<std::uint8_t> codes(256);
  std::vector<std::int8_t> signed_codes(256);
  for (int c = 0; c < 256; ++c) {
    codes[c] = static_cast<std::uint8_t>(c);
    signed_codes[c] = static_cast<std::int8_t>(c - 128);
  }
  std::vector<float> out(256);
  // From the first code every value goes through the lanes; from the ninth, the last fifteen
  // take the one-value road.
  for (std::size_t from : {0, 9}) {
    const std::size_t n = 256 - from;
    for (float scale : kScales) {
      for (bool e5m2 : {false, true}) {
        const auto widen = e5m2 ? common::fp8_e5m2_bits_to_f32 : common::fp8_e4m3_bits_to_f32;
        decode_fp8(e5m2, codes.data() + from, n, scale, out.data());
        for (std::size_t i = 0; i < n; ++i) {
          const auto c = static_cast<std::uint8_t>(from + i);
          ASSERT_EQ(bits_of(out[i]), bits_of(widen(c) * scale))
              << "e5m2 " << e5m2 << " code " << int{c} << " scale " << scale;
          ASSERT_EQ(bits_of(decode_fp8_one(e5m2, c)), bits_of(widen(c)));
        }
      }
      dequantise_int8(signed_codes.data() + from, n, scale, out.data());
      for (std::size_t i = 0; i < n; ++i) {
        const int c = static_cast<int>(from + i) - 128;
        ASSERT_EQ(bits_of(out[i]), bits_of(static_cast<float>(c) * scale)) << c << " " << scale;
      }
    }
  }
}

TEST(RowCodecTest, AbsmaxSkipsNonFiniteValuesAndTailsTakeTheOneValueRoad) {
  struct Case {
    std::vector<float> values;
    float absmax;
  };
  const Case cases[] = {
      {{}, 0.0f},
      {{-3.0f}, 3.0f},
      {{1.0f, kNan, -kInf, 2.0f, -0.0f}, 2.0f},
      {{kInf, kNan, -kInf, kNan}, 0.0f},
      {{0.5f, 1.0f, 1.5f, -9.0f, 2.0f, 3.0f, -4.0f}, 9.0f},
      {{0.5f, 1.0f, 1.5f, 2.0f, kNan, 3.0f, -40.0f}, 40.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(finite_absmax(c.values), c.absmax);
  // Seven values: four through the lanes, three one at a time, the same answers throughout.
  const std::vector<float> odd = {126.5f, -0.5f, kNan, 300.0f, -127.5f, 0.49999997f, -kInf};
  std::vector<std::int8_t> q(odd.size());
  quantise_int8(odd, 1.0f, q.data());
  EXPECT_EQ(q, (std::vector<std::int8_t>{127, -1, 0, 127, -127, 0, -127}));
  std::vector<std::uint8_t> f(odd.size());
  encode_fp8(false, odd, 1.0f, f.data());
  for (std::size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(f[i], common::f32_to_fp8_e4m3_bits(odd[i])) << i;
}

}  // namespace
}  // namespace corvane::kv

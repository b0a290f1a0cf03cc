#include "kv/row_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/fp8.h"

// Four-lane vectors pass between the inlined helpers below only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvane::kv::row_codec {
namespace {

using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));
using U4 = std::uint32_t __attribute__((vector_size(16)));
using B4 = std::uint8_t __attribute__((vector_size(4)));
using S4 = std::int8_t __attribute__((vector_size(4)));

constexpr std::size_t kLanes = 4;

F4 splat(float x) { return F4{x, x, x, x}; }
U4 splat_u(std::uint32_t x) { return U4{x, x, x, x}; }

F4 load(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store(float* p, F4 v) { std::memcpy(p, &v, sizeof v); }

using DecodeTable = std::array<float, 256>;

const DecodeTable& fp8_table(bool e5m2) {
  static const auto tables = [] {
    std::array<DecodeTable, 2> t{};
    for (int b = 0; b < 256; ++b) {
      t[0][b] = common::fp8_e4m3_bits_to_f32(static_cast<std::uint8_t>(b));
      t[1][b] = common::fp8_e5m2_bits_to_f32(static_cast<std::uint8_t>(b));
    }
    return t;
  }();
  return tables[e5m2 ? 1 : 0];
}

// The narrowing of common::fp8 on four lanes: every branch is computed and the lane's case
// picked, in the same order of tests (NaN, saturation, subnormal, normal).
struct Fp8Lanes {
  std::uint32_t mantissa_bits;
  std::uint32_t bias;
  std::uint32_t largest_bits;  // f32 bits of the largest finite value
  std::uint32_t largest_code;
  std::uint32_t nan_code;
};

constexpr Fp8Lanes kE4M3{3, 7, 0x43E00000u /* 448 */, 0x7E, 0x7F};
constexpr Fp8Lanes kE5M2{2, 15, 0x47600000u /* 57344 */, 0x7B, 0x7E};

U4 narrow4(F4 value, const Fp8Lanes& f) {
  const U4 bits = (U4)value;
  const U4 sign = (bits >> 31) << 7;
  const U4 abs = bits & 0x7FFFFFFFu;
  const I4 nan = abs > 0x7F800000u;
  const I4 big = abs >= f.largest_bits;
  const I4 sub = abs < ((127u + 1u - f.bias) << 23);
  const F4 magnitude = (F4)abs;
  const F4 units = magnitude * splat(std::bit_cast<float>((127u + f.bias - 1u + f.mantissa_bits) << 23));
  const F4 rounded_units = (units + splat(0x1p23f)) - splat(0x1p23f);
  // Lanes that are not subnormal may not fit; their result is not picked.
  const F4 safe_units = sub ? rounded_units : splat(0.0f);
  const U4 q = (U4)__builtin_convertvector(safe_units, I4);
  const std::uint32_t shift = 23 - f.mantissa_bits;
  const U4 rounded = abs + ((1u << (shift - 1)) - 1u) + ((abs >> shift) & 1u);
  U4 code = (rounded >> shift) - ((127u - f.bias) << f.mantissa_bits);
  code = code > f.largest_code ? splat_u(f.largest_code) : code;
  U4 out = sub ? q : code;
  out = big ? splat_u(f.largest_code) : out;
  out = nan ? splat_u(f.nan_code) : out;
  return out | sign;
}

}  // namespace

float finite_absmax(std::span<const float> values) {
  const std::size_t n = values.size();
  std::size_t i = 0;
  float absmax = 0.0f;
  if (n >= kLanes) {
    F4 acc = splat(0.0f);
    for (; i + kLanes <= n; i += kLanes) {
      const F4 v = load(values.data() + i);
      const U4 abs = (U4)v & 0x7FFFFFFFu;
      const F4 magnitude = (F4)abs;
      const F4 finite = abs < 0x7F800000u ? magnitude : splat(0.0f);
      acc = acc < finite ? finite : acc;
    }
    for (std::size_t l = 0; l < kLanes; ++l) absmax = std::max(absmax, acc[l]);
  }
  for (; i < n; ++i) {
    if (std::isfinite(values[i])) absmax = std::max(absmax, std::fabs(values[i]));
  }
  return absmax;
}

std::int8_t quantise_int8_one(float value, float scale) {
  // NaN stores 0 and infinities clamp to ±127; then round half away from zero.
  float q = std::clamp(value / scale, -127.0f, 127.0f);
  q = q == q ? q : 0.0f;
  auto whole = static_cast<int>(q);
  const float rest = q - static_cast<float>(whole);
  whole += static_cast<int>(rest >= 0.5f) - static_cast<int>(rest <= -0.5f);
  return static_cast<std::int8_t>(whole);
}

void quantise_int8(std::span<const float> values, float scale, std::int8_t* out) {
  const std::size_t n = values.size();
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    F4 q = load(values.data() + i) / splat(scale);
    q = q < splat(-127.0f) ? splat(-127.0f) : q;
    q = splat(127.0f) < q ? splat(127.0f) : q;
    q = q == q ? q : splat(0.0f);
    I4 whole = __builtin_convertvector(q, I4);
    const F4 rest = q - __builtin_convertvector(whole, F4);
    // Comparisons give -1 where true.
    whole = whole - (rest >= splat(0.5f)) + (rest <= splat(-0.5f));
    const S4 bytes = __builtin_convertvector(whole, S4);
    std::memcpy(out + i, &bytes, sizeof bytes);
  }
  for (; i < n; ++i) out[i] = quantise_int8_one(values[i], scale);
}

void encode_fp8(bool e5m2, std::span<const float> values, float scale, std::uint8_t* out) {
  const std::size_t n = values.size();
  const Fp8Lanes& f = e5m2 ? kE5M2 : kE4M3;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const B4 bytes = __builtin_convertvector(narrow4(load(values.data() + i) / splat(scale), f), B4);
    std::memcpy(out + i, &bytes, sizeof bytes);
  }
  for (; i < n; ++i) {
    const float x = values[i] / scale;
    out[i] = e5m2 ? common::f32_to_fp8_e5m2_bits(x) : common::f32_to_fp8_e4m3_bits(x);
  }
}

void dequantise_int8(const std::int8_t* in, std::size_t n, float scale, float* out) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    S4 bytes;
    std::memcpy(&bytes, in + i, sizeof bytes);
    store(out + i, __builtin_convertvector(bytes, F4) * splat(scale));
  }
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]) * scale;
}

float decode_fp8_one(bool e5m2, std::uint8_t code) { return fp8_table(e5m2)[code]; }

void decode_fp8(bool e5m2, const std::uint8_t* in, std::size_t n, float scale, float* out) {
  // A 1 KiB table stays in L1 and costs a load per value, fewer instructions than decoding the
  // bits in lanes (measured: about half the time per value).
  const DecodeTable& table = fp8_table(e5m2);
  for (std::size_t i = 0; i < n; ++i) out[i] = table[in[i]] * scale;
}

}  // namespace corvane::kv::row_codec

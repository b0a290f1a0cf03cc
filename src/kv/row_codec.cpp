#include "kv/row_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/fp8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Vectors pass between the inlined helpers below only.
#pragma GCC diagnostic ignored "-Wpsabi"

// The row loops are also built for AVX-512 and picked at load time where the processor has it:
// the same operations on sixteen lanes a register, so the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define CLONES __attribute__((target_clones("arch=x86-64-v4", "default")))
#else
#define CLONES
#endif

namespace corvane::kv::row_codec {
namespace {

using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));
using U4 = std::uint32_t __attribute__((vector_size(16)));
using B4 = std::uint8_t __attribute__((vector_size(4)));
using S4 = std::int8_t __attribute__((vector_size(4)));

constexpr std::size_t kLanes = 4;

F4 splat(float x) { return F4{x, x, x, x}; }

F4 load(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store(float* p, F4 v) { std::memcpy(p, &v, sizeof v); }

// Narrows four blocks of four 32-bit lanes to 16 bytes at `out`. Every lane holds a value of
// the byte's range (-128..127 when `is_signed`, else 0..255), so saturating packs keep it whole;
// a plain per-lane conversion compiles to a byte-at-a-time extraction.
template <bool is_signed>
[[gnu::always_inline]] inline void store_bytes16(const std::array<I4, 4>& lanes, void* out) {
#if defined(__SSE2__)
  const auto m = [](I4 v) { return (__m128i)v; };
  const __m128i lo = _mm_packs_epi32(m(lanes[0]), m(lanes[1]));
  const __m128i hi = _mm_packs_epi32(m(lanes[2]), m(lanes[3]));
  const __m128i bytes = is_signed ? _mm_packs_epi16(lo, hi) : _mm_packus_epi16(lo, hi);
  _mm_storeu_si128(static_cast<__m128i*>(out), bytes);
#else
  for (std::size_t k = 0; k < 4; ++k) {
    const S4 bytes = __builtin_convertvector(lanes[k], S4);
    std::memcpy(static_cast<char*>(out) + 4 * k, &bytes, sizeof bytes);
  }
#endif
}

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

// Written for any lane count: F, I and U are float, int32 and uint32 vectors of one width.
template <class F, class I, class U>
[[gnu::always_inline]] inline U narrow(F value, const Fp8Lanes& f) {
  const U bits = (U)value;
  const U sign = (bits >> 31) << 7;
  const U abs = bits & 0x7FFFFFFFu;
  const I nan = abs > 0x7F800000u;
  const I big = abs >= f.largest_bits;
  const I sub = abs < ((127u + 1u - f.bias) << 23);
  const F magnitude = (F)abs;
  const F units = magnitude * std::bit_cast<float>((127u + f.bias - 1u + f.mantissa_bits) << 23);
  const F rounded_units = (units + 0x1p23f) - 0x1p23f;
  // Lanes that are not subnormal may not fit; their result is not picked.
  const F safe_units = sub ? rounded_units : F{} ;
  const U q = (U)__builtin_convertvector(safe_units, I);
  const std::uint32_t shift = 23 - f.mantissa_bits;
  const U rounded = abs + ((1u << (shift - 1)) - 1u) + ((abs >> shift) & 1u);
  U code = (rounded >> shift) - ((127u - f.bias) << f.mantissa_bits);
  code = code > f.largest_code ? U{} + f.largest_code : code;
  U out = sub ? q : code;
  out = big ? U{} + f.largest_code : out;
  out = nan ? U{} + f.nan_code : out;
  return out | sign;
}

// Sixteen lanes: one AVX-512 register, four SSE ones where the clone has no wider.
using F16 = float __attribute__((vector_size(64)));
using I16 = std::int32_t __attribute__((vector_size(64)));
using U16 = std::uint32_t __attribute__((vector_size(64)));

F16 load16(const float* p) {
  F16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <bool is_signed>
[[gnu::always_inline]] inline void store_bytes16(I16 v, void* out) {
  store_bytes16<is_signed>(std::array<I4, 4>{__builtin_shufflevector(v, v, 0, 1, 2, 3),
                                              __builtin_shufflevector(v, v, 4, 5, 6, 7),
                                              __builtin_shufflevector(v, v, 8, 9, 10, 11),
                                              __builtin_shufflevector(v, v, 12, 13, 14, 15)},
                           out);
}

}  // namespace

CLONES float finite_absmax(std::span<const float> values) {
  const std::size_t n = values.size();
  std::size_t i = 0;
  float absmax = 0.0f;
  if (n >= 16) {
    F16 acc{};
    for (; i + 16 <= n; i += 16) {
      const U16 abs = (U16)load16(values.data() + i) & 0x7FFFFFFFu;
      const F16 finite = abs < 0x7F800000u ? (F16)abs : F16{};
      acc = acc < finite ? finite : acc;
    }
    for (std::size_t l = 0; l < 16; ++l) absmax = std::max(absmax, acc[l]);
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

namespace {

template <class F, class I>
[[gnu::always_inline]] inline I quantise(F q) {
  q = q < -127.0f ? F{} - 127.0f : q;
  q = 127.0f < q ? F{} + 127.0f : q;
  q = q == q ? q : F{};
  I whole = __builtin_convertvector(q, I);
  const F rest = q - __builtin_convertvector(whole, F);
  // Comparisons give -1 where true.
  return whole - (rest >= 0.5f) + (rest <= -0.5f);
}

}  // namespace

CLONES void quantise_int8(std::span<const float> values, float scale, std::int8_t* out) {
  const std::size_t n = values.size();
  const F4 s = splat(scale);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    store_bytes16<true>(quantise<F16, I16>(load16(values.data() + i) / scale), out + i);
  }
  for (; i + kLanes <= n; i += kLanes) {
    const S4 bytes = __builtin_convertvector(quantise<F4, I4>(load(values.data() + i) / s), S4);
    std::memcpy(out + i, &bytes, sizeof bytes);
  }
  for (; i < n; ++i) out[i] = quantise_int8_one(values[i], scale);
}

CLONES void encode_fp8(bool e5m2, std::span<const float> values, float scale, std::uint8_t* out) {
  const std::size_t n = values.size();
  const Fp8Lanes& f = e5m2 ? kE5M2 : kE4M3;
  const F4 s = splat(scale);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    store_bytes16<false>((I16)narrow<F16, I16, U16>(load16(values.data() + i) / scale, f), out + i);
  }
  for (; i + kLanes <= n; i += kLanes) {
    const B4 bytes = __builtin_convertvector(narrow<F4, I4, U4>(load(values.data() + i) / s, f), B4);
    std::memcpy(out + i, &bytes, sizeof bytes);
  }
  for (; i < n; ++i) {
    const float x = values[i] / scale;
    out[i] = e5m2 ? common::f32_to_fp8_e5m2_bits(x) : common::f32_to_fp8_e4m3_bits(x);
  }
}

CLONES void dequantise_int8(const std::int8_t* in, std::size_t n, float scale, float* out) {
  using S16 = std::int8_t __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    S16 bytes;
    std::memcpy(&bytes, in + i, sizeof bytes);
    const F16 v = __builtin_convertvector(bytes, F16) * scale;
    std::memcpy(out + i, &v, sizeof v);
  }
  for (; i + kLanes <= n; i += kLanes) {
    S4 bytes;
    std::memcpy(&bytes, in + i, sizeof bytes);
    store(out + i, __builtin_convertvector(bytes, F4) * splat(scale));
  }
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]) * scale;
}

float decode_fp8_one(bool e5m2, std::uint8_t code) { return fp8_table(e5m2)[code]; }

namespace {

// The widening of common::fp8 on sixteen lanes, exact as the table is: a normal code's exponent
// and mantissa bits placed into an f32's and the bias difference multiplied in, a subnormal's
// mantissa converted and scaled, the special codes picked last.
template <bool e5m2>
[[gnu::always_inline]] inline F16 widen16(const std::uint8_t* in) {
  using B16 = std::uint8_t __attribute__((vector_size(16)));
  B16 bytes;
  std::memcpy(&bytes, in, sizeof bytes);
  const U16 codes = __builtin_convertvector(bytes, U16);
  constexpr std::uint32_t kMantissaBits = e5m2 ? 2 : 3;
  constexpr float kNormal = e5m2 ? 0x1p112f : 0x1p120f;     // 2^(127 - bias)
  constexpr float kSubnormal = e5m2 ? 0x1p-16f : 0x1p-9f;   // 2^(1 - bias - mantissa bits)
  const U16 sign = (codes & 0x80u) << 24;
  const U16 rest = codes & 0x7Fu;
  const U16 exponent = rest >> kMantissaBits;
  const U16 mantissa = rest & ((1u << kMantissaBits) - 1u);
  const F16 normal = (F16)(rest << (23 - kMantissaBits)) * kNormal;
  const F16 subnormal = __builtin_convertvector((I16)mantissa, F16) * kSubnormal;
  U16 bits = (exponent == 0 ? (U16)subnormal : (U16)normal) | sign;
  constexpr std::uint32_t kNan = 0x7FC00000u;  // the quiet NaN the one-value form returns
  if constexpr (e5m2) {
    const U16 infinity = sign | 0x7F800000u;
    bits = exponent == 0x1F ? (mantissa == 0 ? infinity : U16{} + kNan) : bits;
  } else {
    bits = rest == 0x7F ? U16{} + kNan : bits;
  }
  return (F16)bits;
}

template <bool e5m2>
[[gnu::always_inline]] inline void decode_fp8_lanes(const std::uint8_t* in, std::size_t n, float scale, float* out,
                                                   const DecodeTable& table) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const F16 v = widen16<e5m2>(in + i) * scale;
    std::memcpy(out + i, &v, sizeof v);
  }
  for (; i < n; ++i) out[i] = table[in[i]] * scale;
}

}  // namespace

CLONES void decode_fp8(bool e5m2, const std::uint8_t* in, std::size_t n, float scale, float* out) {
  const DecodeTable& table = fp8_table(e5m2);
  if (e5m2) {
    decode_fp8_lanes<true>(in, n, scale, out, table);
  } else {
    decode_fp8_lanes<false>(in, n, scale, out, table);
  }
}

}  // namespace corvane::kv::row_codec

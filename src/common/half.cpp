/*
 * Converts between f32 and the 16-bit binary16 and bfloat16 formats by integer work on the bit
 * patterns, one value at a time or over spans. The binary16 span forms hand whole blocks of eight
 * to the processor's F16C instructions when has_f16c reports them. The scalar functions then
 * convert the remaining values, or all of them without F16C. The bfloat16 span forms always loop
 * over the scalar functions.
 */
#include "common/half.h"

#include <bit>
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORVANE_HAVE_F16C_PATH 1
#endif

namespace corvane::common {

std::uint16_t f32_to_f16_bits(float value) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t abs = x & 0x7FFFFFFFu;
  if (abs > 0x7F800000u) {
    // NaN: keep the top payload bits, set the quiet bit.
    return static_cast<std::uint16_t>(sign | 0x7E00u | ((abs >> 13) & 0x03FFu));
  }
  if (abs >= 0x38800000u) {  // at least the smallest normal half (2^-14)
    // Round to nearest even at bit 13, then move the exponent bias from 127 to 15; a carry
    // out of the mantissa lands in the exponent as it should.
    std::uint32_t rounded = abs + 0x0FFFu + ((abs >> 13) & 1u);
    // Subtracting 112 (127 − 15) rebiases the exponent field, so rounded now holds the half's bits
    // shifted up by 13.
    rounded -= 112u << 23;
    // An exponent of 31 or more is past the largest finite half. 65520 (0x477FF000) is a tie whose
    // even neighbour carries to 0x0F800000, so it becomes infinity, while 65504 stays finite.
    if (rounded >= 0x0F800000u) return static_cast<std::uint16_t>(sign | 0x7C00u);
    return static_cast<std::uint16_t>(sign | (rounded >> 13));
  }
  if (abs <= 0x33000000u) return sign;  // at most 2^-25: the tie rounds to even zero
  // Subnormal half: q = |x| / 2^-24, rounded to nearest even.
  const std::uint32_t exponent = abs >> 23;
  const std::uint32_t mantissa = (abs & 0x007FFFFFu) | 0x00800000u;
  // Here the exponent runs 102..112, and the value is mantissa·2^(exponent−150), so dividing by
  // 2^-24 is a right shift by 126−exponent. For example, 3×2^-25 has exponent 103 and mantissa
  // 0xC00000: shift 23 gives q=1 with rest exactly half, and odd q rounds up to 2.
  const std::uint32_t shift = 126u - exponent;  // 14..24
  std::uint32_t q = mantissa >> shift;
  const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
  const std::uint32_t half = 1u << (shift - 1u);
  // If rounding lifts q to 1024, that is the smallest normal half, whose code is the same number,
  // so the carry needs no extra case.
  if (rest > half || (rest == half && (q & 1u) != 0)) ++q;
  return static_cast<std::uint16_t>(sign | q);
}

float f16_bits_to_f32(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
  const std::uint32_t mantissa = bits & 0x03FFu;
  if (exponent == 0x1Fu) {
    if (mantissa == 0) return std::bit_cast<float>(sign | 0x7F800000u);
    // A NaN keeps its ten payload bits in the top of the f32 mantissa and gets the quiet bit.
    return std::bit_cast<float>(sign | 0x7FC00000u | (mantissa << 13));
  }
  if (exponent == 0) {
    // Zero or subnormal: mantissa × 2^-24 is exact in f32.
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return std::bit_cast<float>(sign | std::bit_cast<std::uint32_t>(magnitude));
  }
  // Adding 112 moves the bias from 15 to 127, and every normal half fits f32 exactly.
  return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

std::uint16_t f32_to_bf16_bits(float value) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  auto upper = static_cast<std::uint16_t>(x >> 16);
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>(upper | 0x0040u);
  // Bit 15 is the first bit dropped; round up when it is set and either lower bits are set or the
  // kept word is odd. So 0x3F818000 becomes 0x3F82 and 0x3F808000 stays 0x3F80, and 0x7F7F8000
  // carries into the exponent and becomes infinity.
  if ((x & 0x8000u) != 0 && ((x & 0x7FFFu) != 0 || (upper & 1u) != 0)) ++upper;
  return upper;
}

float bf16_bits_to_f32(std::uint16_t bits) {
  std::uint32_t word = bits;
  if ((word & 0x7F80u) == 0x7F80u && (word & 0x007Fu) != 0) word |= 0x0040u;
  return std::bit_cast<float>(word << 16);
}

namespace {

#ifdef CORVANE_HAVE_F16C_PATH
bool has_f16c() {
  // Evaluated once per process; AVX is required too because the conversions use 256-bit registers.
  static const bool yes = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
  return yes;
}

__attribute__((target("avx,f16c"))) std::size_t f16_to_f32_f16c(const std::uint16_t* in, float* out,
                                                                 std::size_t n) {
  std::size_t i = 0;
  // Returns how many values were converted, a multiple of eight; the caller converts the rest with
  // the scalar function.
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  return i;
}

__attribute__((target("avx,f16c"))) std::size_t f32_to_f16_f16c(const float* in, std::uint16_t* out,
                                                                 std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 f = _mm256_loadu_ps(in + i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT));
  }
  return i;
}
#endif

}  // namespace

void f32_to_f16_bits(std::span<const float> in, std::span<std::uint16_t> out) {
  std::size_t i = 0;
#ifdef CORVANE_HAVE_F16C_PATH
  if (has_f16c()) i = f32_to_f16_f16c(in.data(), out.data(), in.size());
#endif
  // Starts from i, so after the F16C path only the last n mod 8 values run here.
  for (; i < in.size(); ++i) out[i] = f32_to_f16_bits(in[i]);
}

void f16_bits_to_f32(std::span<const std::uint16_t> in, std::span<float> out) {
  std::size_t i = 0;
#ifdef CORVANE_HAVE_F16C_PATH
  if (has_f16c()) i = f16_to_f32_f16c(in.data(), out.data(), in.size());
#endif
  for (; i < in.size(); ++i) out[i] = f16_bits_to_f32(in[i]);
}

void f32_to_bf16_bits(std::span<const float> in, std::span<std::uint16_t> out) {
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = f32_to_bf16_bits(in[i]);
}

void bf16_bits_to_f32(std::span<const std::uint16_t> in, std::span<float> out) {
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = bf16_bits_to_f32(in[i]);
}

}  // namespace corvane::common

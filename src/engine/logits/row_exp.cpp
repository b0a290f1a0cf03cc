// The exponential of softmax weights, in double precision and rounded once to f32.
//
// e^d = 2^(k/32) * e^r with k = round(32 d / ln 2) and r = d - k ln 2 / 32, |r| <= ln 2 / 64
// (a little more after rounding). r is exact: ln 2 / 32 is split into a high part with 29
// significant bits, whose product with |k| < 2^14 is exact and lands within ln 2 / 64 of d, and
// a low part. 2^(k/32) is 2^(k mod 32 / 32) from a table of correctly rounded doubles, its
// exponent raised by floor(k / 32). e^r is its Taylor polynomial of degree 5 (remainder below
// 2^-48 relative). The double result is within about 2^-47 of e^d relative, so its rounding
// to f32 is the nearest f32 to e^d unless e^d lies extremely close to halfway between two.
//
// Every lane, scalar or vector, AVX2 or not, carries out the same IEEE double operations in
// the same order, and this file is compiled without floating-point contraction, so results do
// not depend on the machine.

#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/logits/row_math.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORVANE_ROW_EXP_X86 1
#endif

// The lane helpers below are inlined into their callers, so that passing 256-bit vectors
// between functions compiled without AVX never happens.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvane::engine::row_math {

namespace {

using D2 = double __attribute__((vector_size(16)));
using U2 = std::uint64_t __attribute__((vector_size(16)));
using F2 = float __attribute__((vector_size(8)));

// Exponents are clamped to +-200 first, where the f32 result is already infinity or zero, so
// that 2^k stays a normal double: `min(max(d, -200), 200)` as MAXPS and MINPS compute it,
// which gives -200, and so a weight of 0, for NaN.
constexpr float kLimit = 200.0f;

// 2^(j/32) for j = 0..31, each the double nearest to it.
alignas(64) constexpr double kExp2Table[32] = {
    0x1.0000000000000p+0, 0x1.059b0d3158574p+0, 0x1.0b5586cf9890fp+0,
    0x1.11301d0125b51p+0, 0x1.172b83c7d517bp+0, 0x1.1d4873168b9aap+0,
    0x1.2387a6e756238p+0, 0x1.29e9df51fdee1p+0, 0x1.306fe0a31b715p+0,
    0x1.371a7373aa9cbp+0, 0x1.3dea64c123422p+0, 0x1.44e086061892dp+0,
    0x1.4bfdad5362a27p+0, 0x1.5342b569d4f82p+0, 0x1.5ab07dd485429p+0,
    0x1.6247eb03a5585p+0, 0x1.6a09e667f3bcdp+0, 0x1.71f75e8ec5f74p+0,
    0x1.7a11473eb0187p+0, 0x1.82589994cce13p+0, 0x1.8ace5422aa0dbp+0,
    0x1.93737b0cdc5e5p+0, 0x1.9c49182a3f090p+0, 0x1.a5503b23e255dp+0,
    0x1.ae89f995ad3adp+0, 0x1.b7f76f2fb5e47p+0, 0x1.c199bdd85529cp+0,
    0x1.cb720dcef9069p+0, 0x1.d5818dcfba487p+0, 0x1.dfc97337b9b5fp+0,
    0x1.ea4afa2a490dap+0, 0x1.f50765b6e4540p+0,
};

// e^x in double for each lane of D (a double or a vector of them) with |x| <= kLimit, U its
// unsigned 64-bit counterpart, in two steps around the table lookup, which differs with the
// instruction set: `reduce` gives e^r and the table index of each lane, `scale` the result
// from those and the table entries.
template <class D, class U>
struct ExpLanes {
  D poly;  // e^r
  U bits;  // k modulo 2^52 in the low bits (k + 2^51, in fact)

  [[gnu::always_inline]] static ExpLanes reduce(D x) {
    constexpr double k32InvLn2 = 0x1.71547652b82fep+5;
    constexpr double kLn2By32Hi = 0x1.62e42ffp-6;
    constexpr double kLn2By32Lo = -0x1.718432a1b0e26p-40;
    constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer, ties to even
    const D shifted = x * k32InvLn2 + kShift;
    const D k = shifted - kShift;
    const D r = (x - k * kLn2By32Hi) - k * kLn2By32Lo;
    const D r2 = r * r;
    const D p01 = 1.0 + r;
    const D p23 = 1.0 / 2 + (1.0 / 6) * r;
    const D p45 = 1.0 / 24 + (1.0 / 120) * r;
    return {(p01 + r2 * p23) + (r2 * r2) * p45, std::bit_cast<U>(shifted)};
  }
  [[gnu::always_inline]] U index() const { return bits & 31u; }
  // The five lowest bits of k picked the table entry; the others, shifted into the exponent
  // field, add floor(k / 32) to it.
  [[gnu::always_inline]] D scale(D entry) const {
    return poly * std::bit_cast<D>(std::bit_cast<U>(entry) + ((bits >> 5) << 52));
  }
};

void exp_block_portable_impl(const float* x, float m, float* w) {
#pragma GCC unroll 16
  for (std::size_t j = 0; j < kBlock; j += 2) {
    F2 f;
    std::memcpy(&f, x + j, sizeof f);
    f -= m;
    f = f > -kLimit ? f : F2{} - kLimit;
    f = f < kLimit ? f : F2{} + kLimit;
    const auto e = ExpLanes<D2, U2>::reduce(__builtin_convertvector(f, D2));
    const U2 index = e.index();
    const F2 out =
        __builtin_convertvector(e.scale(D2{kExp2Table[index[0]], kExp2Table[index[1]]}), F2);
    std::memcpy(w + j, &out, sizeof out);
  }
}

#ifdef CORVANE_ROW_EXP_X86
using D4 = double __attribute__((vector_size(32)));
using U4 = std::uint64_t __attribute__((vector_size(32)));

[[gnu::target("avx2")]] void exp_block_avx2(const float* x, float m, float* w) {
  const __m128 mv = _mm_set1_ps(m);
#pragma GCC unroll 8
  for (std::size_t j = 0; j < kBlock; j += 4) {
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(x + j), mv);
    const __m128 f = _mm_min_ps(_mm_max_ps(d, _mm_set1_ps(-kLimit)), _mm_set1_ps(kLimit));
    const auto e = ExpLanes<D4, U4>::reduce(std::bit_cast<D4>(_mm256_cvtps_pd(f)));
    const __m256d entry = _mm256_i64gather_pd(kExp2Table, std::bit_cast<__m256i>(e.index()), 8);
    _mm_storeu_ps(w + j, _mm256_cvtpd_ps(std::bit_cast<__m256d>(e.scale(std::bit_cast<D4>(entry)))));
  }
}
#endif

using BlockFn = void (*)(const float*, float, float*);

BlockFn choose_block_fn() {
#ifdef CORVANE_ROW_EXP_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return exp_block_avx2;
#endif
  return exp_block_portable_impl;
}

}  // namespace

float exp_weight(float d) {
  if (d != d) return d;
  d = d > -kLimit ? d : -kLimit;
  d = d < kLimit ? d : kLimit;
  const auto e = ExpLanes<double, std::uint64_t>::reduce(static_cast<double>(d));
  return static_cast<float>(e.scale(kExp2Table[e.index()]));
}

void exp_block(const float* x, float m, float* w) {
  static const BlockFn fn = choose_block_fn();
  fn(x, m, w);
}

void exp_block_portable(const float* x, float m, float* w) { exp_block_portable_impl(x, m, w); }

}  // namespace corvane::engine::row_math

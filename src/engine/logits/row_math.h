#pragma once

// Loops over a logits row shared by the processors and sampling. Sums of probabilities are f32
// sums in index order, so that every result is the one the plain loops give; what is made fast
// is only work whose outcome is known without doing it.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

namespace corvane::engine::row_math {

inline constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Four lanes of one vector register (SSE2 on x86-64): loops written on these are vectorised
// without target flags, which auto-vectorisation at -O2 does not promise.
using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

inline F4 load4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, F4 v) { std::memcpy(p, &v, sizeof v); }
inline F4 splat(float x) { return F4{x, x, x, x}; }
inline bool any(I4 mask) { return (mask[0] | mask[1] | mask[2] | mask[3]) != 0; }
inline bool all(I4 mask) { return (mask[0] & mask[1] & mask[2] & mask[3]) != 0; }
// Lane-wise `x > m ? x : m`, which keeps m where x is NaN (m itself must not be NaN).
inline F4 max_keep(F4 m, F4 x) { return x > m ? x : m; }
inline float max_of(F4 v) {
  float m = v[0];
  for (int j = 1; j < 4; ++j) m = v[j] > m ? v[j] : m;
  return m;
}

// Rows are walked in blocks of this many entries; a block whose outcome is known from a few
// vector operations is passed over whole.
inline constexpr std::size_t kBlock = 32;
using Block = std::array<float, kBlock>;

// The block `b` of a row; the part past the row's end (of the last block) is `fill`.
inline const float* block_of(std::span<const float> row, std::size_t b, Block& spare, float fill) {
  const std::size_t begin = b * kBlock;
  if (begin + kBlock <= row.size()) return row.data() + begin;
  spare.fill(fill);
  std::memcpy(spare.data(), row.data() + begin, (row.size() - begin) * sizeof(float));
  return spare.data();
}

inline std::size_t block_count(std::size_t n) { return (n + kBlock - 1) / kBlock; }

// The largest non-NaN entry of a block; negative infinity when there is none.
inline float block_max(const float* x) {
  F4 m = max_keep(splat(kNegInf), load4(x));
  for (std::size_t j = 4; j < kBlock; j += 4) m = max_keep(m, load4(x + j));
  return max_of(m);
}

// The largest entry that is not NaN; negative infinity when there is none.
inline float max_non_nan(std::span<const float> row) {
  // Independent chains, so that the loop is not bound by the latency of one. Each starts from
  // negative infinity and takes row entries only as its second operand, so no chain ever holds
  // a NaN.
  F4 m0 = splat(kNegInf), m1 = m0, m2 = m0, m3 = m0;
  std::size_t i = 0;
  for (; i + 16 <= row.size(); i += 16) {
    m0 = max_keep(m0, load4(row.data() + i));
    m1 = max_keep(m1, load4(row.data() + i + 4));
    m2 = max_keep(m2, load4(row.data() + i + 8));
    m3 = max_keep(m3, load4(row.data() + i + 12));
  }
  float out = max_of(max_keep(max_keep(m0, m1), max_keep(m2, m3)));
  for (; i < row.size(); ++i) out = row[i] > out ? row[i] : out;
  return out;
}

// The first index whose entry equals v (v not NaN); the row's size when there is none.
inline std::size_t first_equal(std::span<const float> row, float v) {
  const F4 target = splat(v);
  std::size_t i = 0;
  for (; i + 16 <= row.size(); i += 16) {
    const I4 hit = (load4(row.data() + i) == target) | (load4(row.data() + i + 4) == target) |
                   (load4(row.data() + i + 8) == target) | (load4(row.data() + i + 12) == target);
    if (any(hit)) break;
  }
  for (; i < row.size(); ++i)
    if (row[i] == v) return i;
  return row.size();
}

// e^d rounded to f32 from a double within about 2^-47 of it (relative): the nearest f32 but
// where e^d lies extremely close to halfway between two floats, and the same on every machine;
// NaN gives NaN. A row's weights are taken with these rather than with std::exp, whose f32
// result is a unit off in about one case in two thousand and may differ between machines.
float exp_weight(float d);
// exp_weight(x[j] - m) for each of the kBlock entries of x, into w, except that NaN gives 0.
void exp_block(const float* x, float m, float* w);
// exp_block without the instruction-set extensions this machine may offer.
void exp_block_portable(const float* x, float m, float* w);

// The lanes whose entries take part in a softmax: neither NaN nor negative infinity.
inline I4 live_lanes(F4 x) { return (x == x) & (x != splat(kNegInf)); }

// Adding w to an f32 running sum r leaves r unchanged when w is below half the spacing of
// floats above r. `NoOpBound` tracks, for the current r, a bound on exponents d such that
// exp(d) * scale is surely below that half spacing, so the exponential need not be taken. The
// 0.01 margin covers the rounding of exp, of the division by a sum, and of this bound itself.
class NoOpBound {
 public:
  // `log_scale`: ln of the factor the exponential is multiplied by before it is added (0 for
  // the sum of weights, -ln(s) for the running sum of probabilities w / s).
  explicit NoOpBound(float log_scale = 0.0f) : log_scale_(log_scale) {}

  // Exponents below this add nothing to `running`.
  float below(float running) {
    const std::uint32_t biased = std::bit_cast<std::uint32_t>(running) >> 23;
    if (biased != biased_) {
      biased_ = biased;
      // Zero or subnormal sums: every addition counts.
      bound_ = biased == 0 ? kNegInf
                           : static_cast<float>(static_cast<int>(biased) - 127 - 24) * kLn2 -
                                 log_scale_ - 0.01f;
    }
    return bound_;
  }

 private:
  static constexpr float kLn2 = 0.693147180559945309f;
  float log_scale_;
  std::uint32_t biased_ = 0;
  float bound_ = kNegInf;
};

// Weight of an entry whose exponential was skipped as a no-op of the sum; it is positive
// unless it underflows, and is taken only where it can matter.
inline constexpr float kSkipped = -1.0f;

// A skipped entry's weight is below s * 2^-24 for the final sum s.
inline bool skipped_below(float s, float threshold) { return threshold >= s * 0x1p-24f; }

// Adds one block of non-negative terms to the f32 sum r exactly as adding them one by one in
// order would, without the chain of dependent additions, when that is possible; otherwise
// returns false and leaves r alone.
//
// While the sum stays in the binade [2^e, 2^(e+1)) of r, every value it takes is a whole
// number of units u = 2^(e-23), and each addition adds its term rounded to the nearest unit
// whatever the sum is, unless the term lies exactly halfway between two units (rounding to
// even then depends on the sum). So when no term is such a tie and the total stays in the
// binade, the sequential result is r plus the sum of the rounded terms, an integer sum.
inline bool add_in_binade(float& r, const float* terms) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(r);
  const std::uint32_t e = bits >> 23;
  // Zero and tiny sums (whose 1/u is not a float) go term by term; so do negative ones.
  if (e < 24 || e > 254) return false;
  const F4 scale = splat(std::bit_cast<float>((277u - e) << 23));  // 1 / u
  const F4 shift = splat(0x1p23f);
  const I4 half = std::bit_cast<I4>(splat(0.5f));
  const I4 magnitude = I4{} + 0x7FFFFFFF;
  const I4 limit = std::bit_cast<I4>(splat(0x1p22f));
  I4 tie = {0, 0, 0, 0};
  I4 below = {-1, -1, -1, -1};  // the bits, as integers, below those of 2^22: t < 2^22 or t < 0
  I4 signs = {0, 0, 0, 0};
  F4 units = {0.0f, 0.0f, 0.0f, 0.0f};
  for (std::size_t j = 0; j < kBlock; j += 4) {
    const F4 t = load4(terms + j) * scale;  // exact: a power of two
    // For 0 <= t < 2^22, k is the nearest integer (ties to even) and off = t - k is exact.
    const F4 k = (t + shift) - shift;
    const F4 off = t - k;
    tie |= (std::bit_cast<I4>(off) & magnitude) == half;
    const I4 t_bits = std::bit_cast<I4>(t);
    below &= t_bits < limit;
    signs |= t_bits;
    // Exact while a lane's sum stays below 2^24; one that does not makes the total too large
    // for the binade, which the rounded sum still shows.
    units += k;
  }
  // NaN fails `below`; negative terms, -0 included, set a sign.
  if (any(tie) || !all(below) || any(signs < 0)) return false;
  const I4 whole = __builtin_convertvector(units, I4);  // each lane below 2^26
  const std::uint32_t total =
      (bits & 0x7FFFFFu) + static_cast<std::uint32_t>(whole[0] + whole[1] + whole[2] + whole[3]);
  if (total > 0x7FFFFFu) return false;  // the sum leaves the binade
  r = std::bit_cast<float>((e << 23) | total);
  return true;
}

// Sets every entry of a row's stretch to negative infinity, writing only where needed (most
// often nothing is: the stretch was cut before).
inline void mask_all(float* x, std::size_t len) {
  std::size_t j = 0;
  for (; j + 4 <= len; j += 4)
    if (any(load4(x + j) != splat(kNegInf))) store4(x + j, splat(kNegInf));
  for (; j < len; ++j) x[j] = kNegInf;
}

// Adds a block of non-negative terms to s one by one in order, in f32.
inline void add_block(float& s, const float* terms) {
  if (add_in_binade(s, terms)) return;
  for (std::size_t j = 0; j < kBlock; ++j) s += terms[j];
}

}  // namespace corvane::engine::row_math

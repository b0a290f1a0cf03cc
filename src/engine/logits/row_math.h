#pragma once

// Loops over a logits row shared by the processors and sampling. Sums of probabilities are f32
// sums in index order, so that every result is the one the plain loops give; what is made fast
// is only work whose outcome is known without doing it.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace corvane::engine::row_math {

inline constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The largest entry that is not NaN; negative infinity when there is none.
inline float max_non_nan(std::span<const float> row) {
  // Independent lanes let the compiler use vector max instructions; `x > m ? x : m` skips NaN.
  constexpr std::size_t kLanes = 16;
  std::array<float, kLanes> lanes;
  lanes.fill(kNegInf);
  std::size_t i = 0;
  for (; i + kLanes <= row.size(); i += kLanes)
    for (std::size_t j = 0; j < kLanes; ++j) lanes[j] = row[i + j] > lanes[j] ? row[i + j] : lanes[j];
  float m = kNegInf;
  for (float x : lanes) m = x > m ? x : m;
  for (; i < row.size(); ++i) m = row[i] > m ? row[i] : m;
  return m;
}

// exp(x - m) of an entry, 0 for NaN. Masked entries (negative infinity) skip the exponential.
inline float weight(float x, float m) {
  if (std::isnan(x) || x == kNegInf) return 0.0f;
  return std::exp(x - m);
}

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

// The f32 sum in index order of exp(x - m) over the row (NaN and negative infinity weigh 0),
// with each entry's weight stored in `weights`, or `kSkipped` where adding it provably left the
// sum unchanged. `m` is the row's largest non-NaN entry, finite. `on_weight(w)` sees every
// weight taken.
template <typename OnWeight>
float exp_sum(std::span<const float> row, float m, std::vector<float>& weights, OnWeight on_weight) {
  weights.resize(row.size());
  NoOpBound bound;
  float s = 0.0f;
  float skip_below = kNegInf;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const float x = row[i];
    if (std::isnan(x) || x == kNegInf) {
      weights[i] = 0.0f;
      continue;
    }
    const float d = x - m;
    if (d < skip_below) {
      weights[i] = kSkipped;
      continue;
    }
    const float w = std::exp(d);
    weights[i] = w;
    on_weight(w);
    s += w;
    skip_below = bound.below(s);
  }
  return s;
}

inline float exp_sum(std::span<const float> row, float m, std::vector<float>& weights) {
  return exp_sum(row, m, weights, [](float) {});
}

// A skipped entry's weight is below s * 2^-24 for the final sum s.
inline bool skipped_below(float s, float threshold) { return threshold >= s * 0x1p-24f; }

}  // namespace corvane::engine::row_math

#pragma once

// Small loops over a logits row shared by the processors and sampling.

#include <cmath>
#include <limits>
#include <span>

namespace corvane::engine::row_math {

inline constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The largest entry that is not NaN; negative infinity when there is none.
inline float max_non_nan(std::span<const float> row) {
  float m = kNegInf;
  for (float x : row)
    if (x > m) m = x;  // false for NaN
  return m;
}

// exp(x - m) of an entry, 0 for NaN. Masked entries (negative infinity) skip the exponential.
inline float weight(float x, float m) {
  if (std::isnan(x) || x == kNegInf) return 0.0f;
  return std::exp(x - m);
}

}  // namespace corvane::engine::row_math

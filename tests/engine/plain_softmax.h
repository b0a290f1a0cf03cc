#pragma once

// The softmax weights of a logits row written down plainly, for tests that compare the
// processors and the sampler with the computations they stand for.

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "engine/logits/row_math.h"

namespace corvane::engine::testing {

struct PlainWeights {
  std::vector<float> w;  // exp(x - m) for the largest entry m; 0 for NaN
  float s = 0.0f;        // their f32 sum in index order
};

// Nothing when the row has no finite largest entry or the sum is not finite and positive.
inline std::optional<PlainWeights> plain_weights(const std::vector<float>& row) {
  float m = -std::numeric_limits<float>::infinity();
  for (float x : row)
    if (x > m) m = x;
  if (!std::isfinite(m)) return std::nullopt;
  PlainWeights out{std::vector<float>(row.size()), 0.0f};
  for (std::size_t i = 0; i < row.size(); ++i) {
    out.w[i] = std::isnan(row[i]) ? 0.0f : row_math::exp_weight(row[i] - m);
    out.s += out.w[i];
  }
  if (!std::isfinite(out.s) || !(out.s > 0)) return std::nullopt;
  return out;
}

}  // namespace corvane::engine::testing

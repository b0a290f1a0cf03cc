#pragma once

// The softmax weights of a logits row written down plainly, for tests that compare the
// processors and the sampler with the computations they stand for.

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <random>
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

// Rows of 1,000 entries with NaN at one position of every 16 (the widest stretch the vector
// loops take at once) and the largest entry at another, for every pair of positions: no NaN
// may win or hide the largest entry, whichever lane each falls in. Every other row's peak is
// large enough that exp(x - peak) underflows for the rest of the row.
inline std::vector<std::vector<float>> rows_with_nan_lanes() {
  std::mt19937 gen(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> rows;
  for (std::size_t nan_lane = 0; nan_lane < 16; ++nan_lane) {
    for (std::size_t top_lane = 0; top_lane < 16; ++top_lane) {
      if (top_lane == nan_lane) continue;
      std::vector<float> row(1000 + nan_lane);
      for (auto& x : row) x = normal(gen);
      for (std::size_t i = nan_lane; i < row.size(); i += 16) row[i] = std::numeric_limits<float>::quiet_NaN();
      row[16 * (gen() % 60) + top_lane] = rows.size() % 2 == 0 ? 5.0f : 100.0f;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace corvane::engine::testing

#include "engine/logits/row_weights.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvane::engine {

using namespace row_math;

bool RowWeights::take(std::span<const float> row) {
  drop();
  n_ = row.size();
  if (n_ == 0) return false;
  m_ = max_non_nan(row);
  if (!std::isfinite(m_)) return false;
  const std::size_t count = block_count(n_);
  w_.resize(count * kBlock);
  live_.resize(count);
  NoOpBound bound;
  float s = 0.0f;
  Block spare;
  for (std::size_t b = 0; b < count; ++b) {
    const float* x = block_of(row, b, spare, kNegInf);
    float* w = w_.data() + b * kBlock;
    // Skipping by the sum at the block's start skips no more than the sum at each entry would.
    const float skip_below = bound.below(s);
    const float top = block_max(x);
    if (top == kNegInf) {
      // Nothing but NaN and negative infinity: the weights of a dead block are never read.
      live_[b] = 0;
      continue;
    }
    if (top - m_ < skip_below) {
      // Every live entry adds nothing to the sum.
      I4 live = {0, 0, 0, 0};
      for (std::size_t j = 0; j < kBlock; j += 4) {
        const I4 lanes = live_lanes(load4(x + j));
        store4(w + j, lanes ? splat(kSkipped) : splat(0.0f));
        live |= lanes;
      }
      live_[b] = any(live);
      continue;
    }
    // The exponentials of the whole block, then their sum. Entries below the bound add
    // nothing to it, whether taken or not; taking them costs less than sorting them out.
    live_[b] = 1;
    exp_block(x, m_, w);
    add_block(s, w);
  }
  s_ = s;
  held_ = std::isfinite(s) && s > 0.0f;
  return held_;
}

void RowWeights::take_skipped(std::span<const float> row) {
  for (std::size_t b = 0; b < blocks(); ++b) {
    if (!block_live(b)) continue;
    float* w = w_.data() + b * kBlock;
    const std::size_t end = std::min(kBlock, n_ - b * kBlock);
    for (std::size_t j = 0; j < end; ++j)
      if (w[j] == kSkipped) w[j] = exp_weight(row[b * kBlock + j] - m_);
  }
}

void RowWeights::cut_done(float s) {
  s_ = s;
  held_ = std::isfinite(s) && s > 0.0f;
  remembered_ = false;
}

std::uint32_t RowWeights::pick(std::span<const float> row, float u) const {
  const float c = std::fmin(std::fmax(u, 0.0f), 1.0f);  // a NaN draw counts as 0
  const float s = s_;
  const F4 sv = splat(s);
  NoOpBound bound(-std::log(s));
  float running = 0.0f;
  Block spare;
  Block terms;
  for (std::size_t b = 0; b < blocks(); ++b) {
    if (!block_live(b)) continue;
    const float* w = w_.data() + b * kBlock;
    if (running > 0.0f) {
      // The whole block at once when the pick is not in it. A skipped weight adds nothing
      // when its exponent is below the bound, which only rises along the block.
      const float* x = block_of(row, b, spare, kNegInf);
      const F4 skip_below = splat(bound.below(running));
      const F4 mv = splat(m_);
      I4 needed = {0, 0, 0, 0};
      I4 positive = {0, 0, 0, 0};
      for (std::size_t j = 0; j < kBlock; j += 4) {
        const F4 v = load4(w + j);
        const I4 skipped = v == splat(kSkipped);
        needed |= skipped & (load4(x + j) - mv >= skip_below);
        positive |= v > splat(0.0f);
        store4(terms.data() + j, skipped ? splat(0.0f) : v / sv);
      }
      if (!any(needed | positive)) continue;  // adds nothing
      float after = running;
      if (!any(needed) && add_in_binade(after, terms.data())) {
        if (!(c < after)) {
          running = after;
          continue;
        }
      }
    }
    const std::size_t end = std::min(kBlock, n_ - b * kBlock);
    for (std::size_t j = 0; j < end; ++j) {
      float weight = w[j];
      if (weight == 0.0f) continue;
      const std::size_t i = b * kBlock + j;
      if (weight == kSkipped) {
        const float d = row[i] - m_;
        if (d < bound.below(running)) continue;
        weight = exp_weight(d);
      }
      running += weight / s;
      if (c < running) return static_cast<std::uint32_t>(i);
    }
  }
  // Rounding left the total below the draw: the last token that may be picked at all, never
  // one a cut-off or constraint removed.
  for (std::size_t b = blocks(); b-- > 0;) {
    if (!block_live(b)) continue;
    for (std::size_t j = std::min(kBlock, n_ - b * kBlock); j-- > 0;) {
      const std::size_t i = b * kBlock + j;
      const float weight = w_[i] == kSkipped ? exp_weight(row[i] - m_) : w_[i];
      if (weight > 0.0f) return static_cast<std::uint32_t>(i);
    }
  }
  return static_cast<std::uint32_t>(first_equal(row, m_));
}

void RowWeights::remember(std::span<const float> row) {
  copy_.assign(row.begin(), row.end());
  remembered_ = true;
}

bool RowWeights::describes(std::span<const float> row) const {
  return held_ && remembered_ && row.size() == copy_.size() &&
         std::memcmp(row.data(), copy_.data(), row.size_bytes()) == 0;
}

}  // namespace corvane::engine

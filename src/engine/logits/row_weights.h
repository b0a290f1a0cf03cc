#pragma once

// The softmax weights of one logits row, taken once and shared by the cut-offs, the categorical
// pick and the log-probabilities of that row, so that each entry's exponential is taken at most
// once per row, and blocks whose exponentials cannot change a result are passed over.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/logits/row_math.h"

namespace corvane::engine {

class RowWeights {
 public:
  // Takes the weights of `row`: m is its largest non-NaN entry, w_i = exp(x_i - m) (0 for NaN
  // and negative infinity; `row_math::exp_weight`) and s their f32 sum in index order. The
  // entries of a block whose exponentials all provably leave s unchanged hold
  // `row_math::kSkipped`. False, holding nothing, when m is not finite or s is not finite and
  // positive.
  bool take(std::span<const float> row);

  bool held() const { return held_; }
  void drop() {
    held_ = false;
    remembered_ = false;
  }

  float max() const { return m_; }
  float sum() const { return s_; }
  // One weight per entry of the row, then zeros up to a whole number of blocks. The weights
  // of a block that is not live are all zero but not stored: read them only in live blocks.
  std::span<float> weights() { return w_; }
  std::span<const float> weights() const { return w_; }
  std::size_t blocks() const { return live_.size(); }
  // False when every weight of block b is zero.
  bool block_live(std::size_t b) const { return live_[b] != 0; }

  // Takes the exponentials skipped so far: afterwards every weight is exact.
  void take_skipped(std::span<const float> row);

  // A cut-off sets entries of the row to negative infinity and their weights to zero, block
  // by block in index order, marks each block with `set_block_live` and adds its weights to a
  // new sum with `row_math::add_block`; then `cut_done` takes that sum. The largest entry is
  // never cut, so the weights stay held.
  void set_block_live(std::size_t b, bool live) { live_[b] = live; }
  void cut_done(float s);

  // `sampling::sample_categorical` of the row these weights describe, with draw u.
  std::uint32_t pick(std::span<const float> row, float u) const;

  // Keeps a copy of the row so that `describes` can tell later whether a row is still this one.
  void remember(std::span<const float> row);
  bool describes(std::span<const float> row) const;

 private:
  bool held_ = false;
  bool remembered_ = false;
  std::size_t n_ = 0;
  float m_ = 0.0f;
  float s_ = 0.0f;
  std::vector<float> w_;
  std::vector<std::uint8_t> live_;
  std::vector<float> copy_;
};

}  // namespace corvane::engine

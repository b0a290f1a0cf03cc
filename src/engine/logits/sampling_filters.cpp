#include "engine/logits/sampling_filters.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/logits/row_math.h"

namespace corvane::engine {

using namespace row_math;

void TemperatureProcessor::apply(std::span<float> row, const ProcessorContext& /*context*/) {
  const float t = temperature_;
  if (!std::isfinite(t) || !(t > 0.0f) || t == 1.0f || row.empty()) return;
  // Below 1 the division can overflow: a near-zero temperature would turn every positive
  // logit into +inf (and every negative one into -inf) and lose their order. Subtracting the
  // largest entry first keeps the order and the softmax; it is needed only when the largest
  // entry's quotient overflows, since below that every overflowing entry has weight 0 anyway.
  float shift = 0.0f;
  if (t < 1.0f) {
    const float m = max_non_nan(row);
    if (std::isfinite(m) && !std::isfinite(m / t)) shift = m;
  }
  const F4 tv = splat(t);
  const F4 sv = splat(shift);
  std::size_t i = 0;
  for (; i + 4 <= row.size(); i += 4) store4(row.data() + i, (load4(row.data() + i) - sv) / tv);
  for (; i < row.size(); ++i) row[i] = (row[i] - shift) / t;
}

void TopKProcessor::apply(std::span<float> row, const ProcessorContext& /*context*/) {
  const std::size_t n = row.size();
  if (top_k_ == 0 || top_k_ >= n) return;
  const auto k = static_cast<std::size_t>(top_k_);
  float threshold = 0.0f;
  if (k <= 4096) {
    // The k largest so far in a min-heap: past the first entries almost every value fails the
    // one comparison with the heap's front, and whole blocks fail it at once.
    scratch_.clear();
    Block spare;
    for (std::size_t b = 0; b < block_count(n); ++b) {
      const float* x = block_of(row, b, spare, std::numeric_limits<float>::quiet_NaN());
      if (scratch_.size() == k && !(block_max(x) > scratch_.front())) continue;
      for (std::size_t j = 0; j < kBlock; ++j) {
        const float v = x[j];
        if (std::isnan(v)) continue;
        if (scratch_.size() < k) {
          scratch_.push_back(v);
          std::push_heap(scratch_.begin(), scratch_.end(), std::greater<>());
        } else if (v > scratch_.front()) {
          std::pop_heap(scratch_.begin(), scratch_.end(), std::greater<>());
          scratch_.back() = v;
          std::push_heap(scratch_.begin(), scratch_.end(), std::greater<>());
        }
      }
    }
    if (scratch_.empty()) return;
    // With fewer values than k the smallest value is the threshold, as at position count - 1.
    threshold = scratch_.front();
  } else {
    scratch_.clear();
    for (float x : row)
      if (!std::isnan(x)) scratch_.push_back(x);
    if (scratch_.empty()) return;
    const auto nth = scratch_.begin() + static_cast<std::ptrdiff_t>(std::min(scratch_.size(), k) - 1);
    std::nth_element(scratch_.begin(), nth, scratch_.end(), std::greater<>());
    threshold = *nth;
  }
  // NaN fails `>=` and is cut with the values below the threshold.
  const F4 tv = splat(threshold);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const F4 v = load4(row.data() + i);
    store4(row.data() + i, v >= tv ? v : splat(kNegInf));
  }
  for (; i < n; ++i)
    if (!(row[i] >= threshold)) row[i] = kNegInf;
}

namespace {

// Weights in [0, 1] fall into buckets by their exponent and three leading mantissa bits, so
// that the top of the distribution can be found without sorting the whole row.
constexpr int kBucketShift = 20;
constexpr std::size_t kBuckets = (std::bit_cast<std::uint32_t>(1.0f) >> kBucketShift) + 1;

float bucket_floor(std::size_t b) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(b << kBucketShift));
}

// The bucket of each weight of a block; `kNoBucket` for zero and skipped weights (and for
// any outside (0, 1], which no weight is, so that no count is ever out of bounds).
constexpr std::uint32_t kNoBucket = kBuckets;
void bucket_ids(const float* w, std::uint32_t* ids) {
  for (std::size_t j = 0; j < kBlock; j += 4) {
    const F4 v = load4(w + j);
    const I4 id = std::bit_cast<I4>(v) >> kBucketShift;
    const I4 in_range = (v > splat(0.0f)) & (v <= splat(1.0f));
    const I4 out = in_range ? id : I4{} + static_cast<std::int32_t>(kNoBucket);
    std::memcpy(ids + j, &out, sizeof out);
  }
}

// Sorts weights that share their bucket (their top bits) from largest to smallest: two
// counting passes over the remaining 20 bits, through `spare`.
void sort_bucket(std::span<float> slice, std::vector<float>& spare) {
  if (slice.size() < 128) {
    std::sort(slice.begin(), slice.end(), std::greater<>());
    return;
  }
  spare.resize(slice.size());
  std::span<float> from = slice;
  std::span<float> to(spare);
  for (int shift : {0, 10}) {
    std::array<std::uint32_t, 1025> offsets{};
    auto digit = [shift](float x) { return 1023u - ((std::bit_cast<std::uint32_t>(x) >> shift) & 1023u); };
    for (float x : from) ++offsets[digit(x) + 1];
    for (std::size_t d = 1; d < offsets.size(); ++d) offsets[d] += offsets[d - 1];
    for (float x : from) to[offsets[digit(x)]++] = x;
    std::swap(from, to);
  }
  // After two passes the sorted data is back in `slice`.
}

// Adds the probabilities w / s of a bucket's weights, taken in any order, to `running` when
// the order cannot change the f32 result (see `add_in_binade`) and the sum stays below
// `target`; false, leaving `running` alone, when the walk must go one by one in sorted order.
bool add_bucket(std::span<const float> slice, float s, float target, float& running) {
  float r = running;
  const F4 sv = splat(s);
  Block terms;
  for (std::size_t i = 0; i < slice.size(); i += kBlock) {
    const std::size_t len = std::min(kBlock, slice.size() - i);
    std::size_t j = 0;
    for (; j + 4 <= len; j += 4) store4(terms.data() + j, load4(slice.data() + i + j) / sv);
    for (; j < len; ++j) terms[j] = slice[i + j] / s;
    std::fill(terms.begin() + static_cast<std::ptrdiff_t>(len), terms.end(), 0.0f);
    if (!add_in_binade(r, terms.data())) return false;
  }
  if (!(r < target)) return false;
  running = r;
  return true;
}

}  // namespace

void TopPProcessor::apply(std::span<float> row, const ProcessorContext& /*context*/) {
  own_.drop();
  cut(row, own_, false);
}

void TopPProcessor::apply_shared(std::span<float> row, const ProcessorContext& /*context*/,
                                 RowWeights& weights) {
  cut(row, weights, true);
}

void TopPProcessor::cut(std::span<float> row, RowWeights& weights, bool pass_on) {
  const std::size_t n = row.size();
  const float p = top_p_;
  if (n == 0 || !(p < 1.0f) || !std::isfinite(p)) return;
  if (!weights.held() && !weights.take(row)) return;
  const float s = weights.sum();
  const float target = std::max(p, 0.0f);
  const auto all = weights.weights();

  // The positive weights in order of their buckets, highest first: a counting sort. Zero
  // weights never move the sum, so a walk that needs them keeps everything anyway.
  if (ordered_.size() < all.size()) ordered_.resize(all.size());  // only grows
  std::array<std::uint32_t, kBuckets> bucket_end;
  const auto order_by_bucket = [&] {
    // Four interleaved counts: in a flat row neighbouring weights share their bucket, and one
    // count would chain every increment to the one before through memory. Zero and skipped
    // weights are counted apart, after every bucket, and never walked.
    std::array<std::array<std::uint32_t, kBuckets + 1>, 4> counts{};
    std::array<std::uint32_t, kBlock> ids;
    for (std::size_t b = 0; b < weights.blocks(); ++b) {
      if (!weights.block_live(b)) continue;
      const float* w = all.data() + b * kBlock;
      if (!(block_max(w) > 0.0f)) continue;  // only skipped weights
      bucket_ids(w, ids.data());
      for (std::size_t j = 0; j < kBlock; j += 4) {
        ++counts[0][ids[j]];
        ++counts[1][ids[j + 1]];
        ++counts[2][ids[j + 2]];
        ++counts[3][ids[j + 3]];
      }
    }
    // Each lane fills its own stretch of a bucket, for the same reason; the order within a
    // bucket does not matter.
    std::array<std::array<std::uint32_t, kBuckets + 1>, 4> next;
    std::uint32_t offset = 0;
    for (std::size_t b = kBuckets + 1; b-- > 0;) {
      const std::size_t slot = b == 0 ? kNoBucket : b - 1;  // the zeros last
      for (std::size_t lane = 0; lane < 4; ++lane) {
        next[lane][slot] = offset;
        offset += counts[lane][slot];
      }
      if (slot != kNoBucket) bucket_end[slot] = offset;
    }
    float* out = ordered_.data();
    for (std::size_t b = 0; b < weights.blocks(); ++b) {
      if (!weights.block_live(b)) continue;
      const float* w = all.data() + b * kBlock;
      if (!(block_max(w) > 0.0f)) continue;
      bucket_ids(w, ids.data());
      for (std::size_t j = 0; j < kBlock; j += 4) {
        out[next[0][ids[j]]++] = w[j];
        out[next[1][ids[j + 1]]++] = w[j + 1];
        out[next[2][ids[j + 2]]++] = w[j + 2];
        out[next[3][ids[j + 3]]++] = w[j + 3];
      }
    }
  };
  order_by_bucket();

  // The walk over the descending order, bucket by bucket, in f32 as a walk over the fully sorted
  // row would be. A bucket is sorted only where its order can change the sum; the cut is then
  // made by the last weight walked.
  std::size_t walked = 0;
  float running = 0.0f;
  bool with_skipped = false;
  for (std::size_t b = kBuckets; b-- > 0;) {
    // Weights skipped by the sum are below every bucket walked so far; they are taken once the
    // walk goes this deep, and land in this bucket or below.
    if (!with_skipped && !skipped_below(s, bucket_floor(b))) {
      weights.take_skipped(row);
      with_skipped = true;
      order_by_bucket();
    }
    if (bucket_end[b] == walked) continue;
    const std::span<float> slice(ordered_.data() + walked, bucket_end[b] - walked);
    if (add_bucket(slice, s, target, running)) {
      walked = bucket_end[b];
      continue;
    }
    sort_bucket(slice, spare_);
    for (; walked < bucket_end[b]; ++walked) {
      running += ordered_[walked] / s;
      if (running >= target) {
        // Kept: every weight above the last one walked, and as many equal to it as were
        // walked (which of them is free).
        const float last = ordered_[walked];
        std::size_t ties = 1;
        while (ties <= walked && ordered_[walked - ties] == last) ++ties;
        keep_from(row, weights, last, ties, pass_on);
        return;
      }
    }
  }
  // The sum never reaches p: keep all.
}

void TopPProcessor::keep_from(std::span<float> row, RowWeights& weights, float last,
                              std::size_t ties, bool pass_on) {
  const std::size_t n = row.size();
  const auto all = weights.weights();
  const F4 last_v = splat(last);
  float s = 0.0f;
  for (std::size_t b = 0; b < weights.blocks(); ++b) {
    const std::size_t begin = b * kBlock;
    const std::size_t len = std::min(kBlock, n - begin);
    float* x = row.data() + begin;
    float* w = all.data() + begin;
    if (!weights.block_live(b)) {
      mask_all(x, len);
      continue;
    }
    // Entry by entry: weights above `last` stay, those equal to it while ties are left.
    const auto one_by_one = [&](std::size_t count) {
      bool any_kept = false;
      for (std::size_t j = 0; j < count; ++j) {
        bool keep = w[j] > last;
        if (w[j] == last && ties > 0) {
          keep = true;
          --ties;
        }
        if (!keep) {
          x[j] = kNegInf;
          w[j] = 0.0f;
        }
        any_kept = any_kept || keep;
      }
      return any_kept;
    };
    bool live = false;
    if (len == kBlock) {
      // Weights equal to `last` are kept here and settled one by one in the rare blocks that
      // hold any.
      I4 kept = {0, 0, 0, 0};
      I4 tied = {0, 0, 0, 0};
      for (std::size_t j = 0; j < kBlock; j += 4) {
        const F4 v = load4(w + j);
        const I4 keep = v >= last_v;  // skipped (-1) and zero weights are below
        store4(x + j, keep ? load4(x + j) : splat(kNegInf));
        store4(w + j, keep ? v : splat(0.0f));
        kept |= keep;
        tied |= v == last_v;
      }
      live = any(tied) ? one_by_one(kBlock) : any(kept);
    } else {
      live = one_by_one(len);
    }
    weights.set_block_live(b, live);
    if (live) add_block(s, w);
  }
  if (pass_on)
    weights.cut_done(s);
  else
    weights.drop();
}

void MinPProcessor::apply(std::span<float> row, const ProcessorContext& /*context*/) {
  own_.drop();
  cut(row, own_, false);
}

void MinPProcessor::apply_shared(std::span<float> row, const ProcessorContext& /*context*/,
                                 RowWeights& weights) {
  cut(row, weights, true);
}

void MinPProcessor::cut(std::span<float> row, RowWeights& weights, bool pass_on) const {
  const std::size_t n = row.size();
  const float q = min_p_;
  if (n == 0 || !std::isfinite(q) || q <= 0.0f) return;
  if (!weights.held() && !weights.take(row)) return;
  const float m = weights.max();
  const float s = weights.sum();
  const float cut = std::min(q, 1.0f);
  const float threshold = (1.0f / s) * cut;
  // Exponents this low give a probability surely below the threshold.
  const float surely_below = std::log(cut) - 0.01f;
  const auto all = weights.weights();
  const F4 sv = splat(s);
  const F4 threshold_v = splat(threshold);
  float left = 0.0f;  // the new sum
  for (std::size_t b = 0; b < weights.blocks(); ++b) {
    const std::size_t begin = b * kBlock;
    const std::size_t len = std::min(kBlock, n - begin);
    float* x = row.data() + begin;
    float* w = all.data() + begin;
    if (!weights.block_live(b)) {
      // Every weight is zero: a probability of 0, below any positive threshold.
      if (0.0f < threshold) mask_all(x, len);
      continue;
    }
    bool live = false;
    I4 needed = {0, 0, 0, 0};
    if (len == kBlock) {
      for (std::size_t j = 0; j < kBlock; j += 4)
        needed |= (load4(w + j) == splat(kSkipped)) &
                   (load4(x + j) - splat(m) >= splat(surely_below));
    }
    if (len == kBlock && !any(needed)) {
      // Skipped weights left here are surely below; as -1 they fall below the threshold.
      I4 kept = {0, 0, 0, 0};
      for (std::size_t j = 0; j < kBlock; j += 4) {
        const F4 v = load4(w + j);
        const I4 cut_lanes = v / sv < threshold_v;
        store4(x + j, cut_lanes ? splat(kNegInf) : load4(x + j));
        const F4 kept_v = cut_lanes ? splat(0.0f) : v;
        store4(w + j, kept_v);
        kept |= kept_v != splat(0.0f);
      }
      live = any(kept);
    } else {
      for (std::size_t j = 0; j < len; ++j) {
        float weight = w[j];
        if (weight == kSkipped) {
          const float d = x[j] - m;
          if (d < surely_below) {
            x[j] = kNegInf;
            w[j] = 0.0f;
            continue;
          }
          weight = exp_weight(d);
        }
        const float prob = weight / s;
        const bool cut_entry = !std::isfinite(prob) || prob < threshold;
        if (cut_entry) x[j] = kNegInf;
        w[j] = cut_entry ? 0.0f : weight;
        live = live || w[j] != 0.0f;
      }
    }
    weights.set_block_live(b, live);
    if (live) add_block(left, w);
  }
  if (pass_on)
    weights.cut_done(left);
  else
    weights.drop();
}

}  // namespace corvane::engine

#include "engine/logits/sampling_filters.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/logits/row_math.h"

namespace corvane::engine {

using row_math::kNegInf;
using row_math::kSkipped;

void TemperatureProcessor::apply(std::span<float> row, const ProcessorContext& /*context*/) {
  const float t = temperature_;
  if (!std::isfinite(t) || !(t > 0.0f) || t == 1.0f || row.empty()) return;
  // Fixed-size blocks so that the compiler's cheapest vectorisation applies.
  constexpr std::size_t kBlock = 16;
  std::size_t i = 0;
  for (; i + kBlock <= row.size(); i += kBlock)
    for (std::size_t j = 0; j < kBlock; ++j) row[i + j] /= t;
  for (; i < row.size(); ++i) row[i] /= t;
}

void TopKProcessor::apply(std::span<float> row, const ProcessorContext& /*context*/) {
  const std::size_t n = row.size();
  if (top_k_ == 0 || top_k_ >= n) return;
  const auto k = static_cast<std::size_t>(top_k_);
  float threshold = 0.0f;
  if (k <= 4096) {
    // The k largest so far in a min-heap: past the first entries almost every value fails the
    // one comparison with the heap's front.
    scratch_.clear();
    for (float x : row) {
      if (std::isnan(x)) continue;
      if (scratch_.size() < k) {
        scratch_.push_back(x);
        std::push_heap(scratch_.begin(), scratch_.end(), std::greater<>());
      } else if (x > scratch_.front()) {
        std::pop_heap(scratch_.begin(), scratch_.end(), std::greater<>());
        scratch_.back() = x;
        std::push_heap(scratch_.begin(), scratch_.end(), std::greater<>());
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
  for (float& x : row)
    if (std::isnan(x) || x < threshold) x = kNegInf;
}

namespace {

// Weights in [0, 1] fall into buckets by their exponent and three leading mantissa bits, so
// that the top of the distribution can be found without sorting the whole row.
constexpr int kBucketShift = 20;
constexpr std::size_t kBuckets = (std::bit_cast<std::uint32_t>(1.0f) >> kBucketShift) + 1;

std::size_t bucket_of(float w) { return std::bit_cast<std::uint32_t>(w) >> kBucketShift; }
float bucket_floor(std::size_t b) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(b << kBucketShift));
}

using Weighted = TopPProcessor::Weighted;

// Sorts weights that share their bucket (their top bits) from largest to smallest: two
// counting passes over the remaining 20 bits, through `spare`.
void sort_bucket(std::span<Weighted> slice, std::vector<Weighted>& spare) {
  if (slice.size() < 128) {
    std::sort(slice.begin(), slice.end(), [](const Weighted& a, const Weighted& b) { return a.w > b.w; });
    return;
  }
  spare.resize(slice.size());
  std::span<Weighted> from = slice;
  std::span<Weighted> to(spare);
  for (int shift : {0, 10}) {
    std::array<std::uint32_t, 1025> offsets{};
    auto digit = [shift](const Weighted& x) {
      return 1023u - ((std::bit_cast<std::uint32_t>(x.w) >> shift) & 1023u);
    };
    for (const auto& x : from) ++offsets[digit(x) + 1];
    for (std::size_t d = 1; d < offsets.size(); ++d) offsets[d] += offsets[d - 1];
    for (const auto& x : from) to[offsets[digit(x)]++] = x;
    std::swap(from, to);
  }
  // After two passes the sorted data is back in `slice`.
}

}  // namespace

void TopPProcessor::apply(std::span<float> row, const ProcessorContext& /*context*/) {
  const std::size_t n = row.size();
  const float p = top_p_;
  if (n == 0 || !(p < 1.0f) || !std::isfinite(p)) return;
  const float m = row_math::max_non_nan(row);
  if (!std::isfinite(m)) return;

  std::array<double, kBuckets> bucket_mass{};
  const float s = row_math::exp_sum(row, m, weights_,
                                    [&](float w) { bucket_mass[bucket_of(w)] += w; });
  if (!std::isfinite(s) || !(s > 0.0f)) return;
  const float target = std::max(p, 0.0f);

  // The kept prefix of the descending order lies among the largest weights: take buckets from
  // the top until their mass covers the target with some room, order just those, bucket by
  // bucket, and walk them in f32 as a walk over the fully sorted row would. When rounding
  // leaves the walk short, the next buckets follow; they all come after the ones walked.
  const double need = static_cast<double>(target) * static_cast<double>(s) * (1.0 + 1e-4);
  ordered_.clear();
  std::size_t walked = 0;
  float running = 0.0f;
  float upper = 2.0f;  // weights at or above this are already ordered
  std::size_t bucket = kBuckets;
  double covered = 0.0;
  while (true) {
    const std::size_t top_bucket = bucket;
    bool took_weight = false;
    while (bucket > 0) {
      --bucket;
      covered += bucket_mass[bucket];
      took_weight = took_weight || bucket_mass[bucket] > 0.0;
      if (took_weight && covered >= need) break;
    }
    const float lower = bucket_floor(bucket);
    // Weights skipped by the sum are tiny; they are taken once the walk goes that deep.
    const bool with_skipped = !row_math::skipped_below(s, lower);
    if (with_skipped) {
      for (std::size_t i = 0; i < n; ++i)
        if (weights_[i] == kSkipped) weights_[i] = std::exp(row[i] - m);
    }
    // Branch-free: in a flat row about every other weight passes. Zero weights never move the
    // sum, so a walk that needs them keeps everything anyway.
    if (gathered_.size() < n) gathered_.resize(n);  // only grows: no clearing per step
    std::size_t gathered = 0;
    const float floor = std::max(lower, std::numeric_limits<float>::denorm_min());
    for (std::size_t i = 0; i < n; ++i) {
      const float w = weights_[i];
      gathered_[gathered] = {w, static_cast<std::uint32_t>(i)};
      gathered += static_cast<std::size_t>(w >= floor) & static_cast<std::size_t>(w < upper);
    }
    const std::span<const Weighted> round(gathered_.data(), gathered);
    upper = lower;

    // Counting sort by bucket, highest first, then each bucket sorted as it is walked.
    std::array<std::uint32_t, kBuckets + 1> start{};
    for (const auto& g : round) ++start[bucket_of(g.w)];
    std::size_t offset = ordered_.size();
    for (std::size_t b = top_bucket; b-- > bucket;) {
      const std::size_t count = start[b];
      start[b] = static_cast<std::uint32_t>(offset);
      offset += count;
    }
    ordered_.resize(offset);
    for (const auto& g : round) ordered_[start[bucket_of(g.w)]++] = g;

    for (std::size_t b = top_bucket; b-- > bucket;) {
      // After the scatter, start[b] is the end of bucket b's slice.
      const auto first = ordered_.begin() + static_cast<std::ptrdiff_t>(walked);
      const auto last = ordered_.begin() + static_cast<std::ptrdiff_t>(start[b]);
      sort_bucket(std::span<Weighted>(first, last), spare_);
      for (; walked < start[b]; ++walked) {
        running += ordered_[walked].w / s;
        if (running >= target) {
          kept_.resize(walked + 1);
          for (std::size_t j = 0; j <= walked; ++j) kept_[j] = row[ordered_[j].id];
          std::fill(row.begin(), row.end(), kNegInf);
          for (std::size_t j = 0; j <= walked; ++j) row[ordered_[j].id] = kept_[j];
          return;
        }
      }
    }
    if (bucket == 0) return;  // the sum never reaches p: keep all
  }
}

void MinPProcessor::apply(std::span<float> row, const ProcessorContext& /*context*/) {
  const std::size_t n = row.size();
  const float q = min_p_;
  if (n == 0 || !std::isfinite(q) || q <= 0.0f) return;
  const float m = row_math::max_non_nan(row);
  if (!std::isfinite(m)) return;
  const float s = row_math::exp_sum(row, m, weights_);
  if (!std::isfinite(s) || !(s > 0.0f)) return;
  const float cut = std::min(q, 1.0f);
  const float threshold = (1.0f / s) * cut;
  // Exponents this low give a probability surely below the threshold.
  const float surely_below = std::log(cut) - 0.01f;
  for (std::size_t i = 0; i < n; ++i) {
    float w = weights_[i];
    if (w == kSkipped) {
      const float d = row[i] - m;
      if (d < surely_below) {
        row[i] = kNegInf;
        continue;
      }
      w = std::exp(d);
    }
    const float prob = w / s;
    if (!std::isfinite(prob) || prob < threshold) row[i] = kNegInf;
  }
}

}  // namespace corvane::engine

#include "engine/logits/sampling_filters.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "engine/logits/row_math.h"

namespace corvane::engine {

using row_math::kNegInf;
using row_math::kSkipped;

void TemperatureProcessor::apply(std::span<float> row, const ProcessorContext& /*context*/) {
  const float t = temperature_;
  if (!std::isfinite(t) || !(t > 0.0f) || t == 1.0f || row.empty()) return;
  for (float& x : row) x /= t;
}

namespace {

// Unsigned keys in the order of the floats they come from (NaN excluded by the callers).
std::uint32_t ordered_key(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  return bits & 0x80000000u ? ~bits : bits | 0x80000000u;
}

}  // namespace

void TopKProcessor::apply(std::span<float> row, const ProcessorContext& /*context*/) {
  const std::size_t n = row.size();
  if (top_k_ == 0 || top_k_ >= n) return;
  // The k-th largest value is found by its key's top bits first, then among the few values
  // that share them. Four interleaved histograms keep repeated buckets from serialising.
  constexpr int kShift = 21;
  constexpr std::size_t kBuckets = std::size_t{1} << (32 - kShift);
  std::vector<std::array<std::uint32_t, 4>> counts(kBuckets, {0, 0, 0, 0});
  std::size_t values = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(row[i])) continue;
    ++counts[ordered_key(row[i]) >> kShift][i & 3];
    ++values;
  }
  if (values == 0) return;
  const std::size_t rank = std::min(values - 1, static_cast<std::size_t>(top_k_) - 1);
  std::size_t above = 0;
  std::size_t bucket = kBuckets;
  while (bucket > 0) {
    --bucket;
    const auto& c = counts[bucket];
    const std::size_t here = std::size_t{c[0]} + c[1] + c[2] + c[3];
    if (above + here > rank) break;
    above += here;
  }
  scratch_.clear();
  for (float x : row)
    if (!std::isnan(x) && (ordered_key(x) >> kShift) == bucket) scratch_.push_back(x);
  const auto nth = scratch_.begin() + static_cast<std::ptrdiff_t>(rank - above);
  std::nth_element(scratch_.begin(), nth, scratch_.end(), std::greater<>());
  const float threshold = *nth;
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
    // Zero weights never move the sum: when only they are left, everything is kept anyway.
    const bool with_skipped = !row_math::skipped_below(s, lower);
    gathered_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      float w = weights_[i];
      if (w == kSkipped) {
        if (!with_skipped) continue;
        w = weights_[i] = std::exp(row[i] - m);
      }
      if (w > 0.0f && w >= lower && w < upper) gathered_.push_back({w, static_cast<std::uint32_t>(i)});
    }
    upper = lower;

    // Counting sort by bucket, highest first, then each bucket sorted as it is walked.
    std::array<std::uint32_t, kBuckets + 1> start{};
    for (const auto& g : gathered_) ++start[bucket_of(g.w)];
    std::size_t offset = ordered_.size();
    for (std::size_t b = top_bucket; b-- > bucket;) {
      const std::size_t count = start[b];
      start[b] = static_cast<std::uint32_t>(offset);
      offset += count;
    }
    ordered_.resize(offset);
    for (const auto& g : gathered_) ordered_[start[bucket_of(g.w)]++] = g;

    for (std::size_t b = top_bucket; b-- > bucket;) {
      // After the scatter, start[b] is the end of bucket b's slice.
      const auto first = ordered_.begin() + static_cast<std::ptrdiff_t>(walked);
      const auto last = ordered_.begin() + static_cast<std::ptrdiff_t>(start[b]);
      std::sort(first, last, [](const Weighted& a, const Weighted& c) { return a.w > c.w; });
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

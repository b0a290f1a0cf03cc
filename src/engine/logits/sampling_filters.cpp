#include "engine/logits/sampling_filters.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "engine/logits/row_math.h"

namespace corvane::engine {

using row_math::kNegInf;

void TemperatureProcessor::apply(std::span<float> row, const ProcessorContext& /*context*/) {
  const float t = temperature_;
  if (!std::isfinite(t) || !(t > 0.0f) || t == 1.0f || row.empty()) return;
  for (float& x : row) x /= t;
}

void TopKProcessor::apply(std::span<float> row, const ProcessorContext& /*context*/) {
  const std::size_t n = row.size();
  if (top_k_ == 0 || top_k_ >= n) return;
  std::vector<float> values;
  values.reserve(n);
  for (float x : row)
    if (!std::isnan(x)) values.push_back(x);
  if (values.empty()) return;
  const std::size_t pos = std::min(values.size() - 1, static_cast<std::size_t>(top_k_) - 1);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(pos), values.end(),
                   std::greater<>());
  const float threshold = values[pos];
  for (float& x : row)
    if (std::isnan(x) || x < threshold) x = kNegInf;
}

namespace {

struct Weighted {
  float w;
  std::uint32_t id;
};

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

  std::vector<Weighted> weights(n);
  std::array<double, kBuckets> bucket_mass{};
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float w = row_math::weight(row[i], m);
    weights[i] = {w, static_cast<std::uint32_t>(i)};
    s += w;
    bucket_mass[bucket_of(w)] += w;
  }
  if (!std::isfinite(s) || !(s > 0.0f)) return;
  const float target = std::max(p, 0.0f);

  // The kept prefix of the descending order is found among the largest weights only: take the
  // buckets from the top until their mass covers the target with some room, sort just those
  // and walk them in f32 as a full sort would. When rounding leaves the walk short, the next
  // buckets are sorted and walked on; they all come after the ones already walked.
  const double need = static_cast<double>(target) * static_cast<double>(s) * (1.0 + 1e-4);
  std::vector<Weighted> sorted;
  std::size_t walked = 0;
  float running = 0.0f;
  float upper = 2.0f;  // weights at or above this are already in `sorted`
  std::size_t bucket = kBuckets;
  double covered = 0.0;
  while (true) {
    // At least one more non-empty bucket, and together enough to cover the target.
    bool took_weight = false;
    while (bucket > 0) {
      --bucket;
      covered += bucket_mass[bucket];
      took_weight = took_weight || bucket_mass[bucket] > 0.0;
      if (took_weight && covered >= need) break;
    }
    const float lower = bucket_floor(bucket);
    const std::size_t start = sorted.size();
    for (const auto& entry : weights)
      if (entry.w >= lower && entry.w < upper) sorted.push_back(entry);
    upper = lower;
    std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(start), sorted.end(),
              [](const Weighted& a, const Weighted& b) { return a.w > b.w; });
    for (; walked < sorted.size(); ++walked) {
      running += sorted[walked].w / s;
      if (running >= target) {
        // Keep sorted[0..walked], mask everything else.
        std::vector<float> kept(walked + 1);
        for (std::size_t j = 0; j <= walked; ++j) kept[j] = row[sorted[j].id];
        std::fill(row.begin(), row.end(), kNegInf);
        for (std::size_t j = 0; j <= walked; ++j) row[sorted[j].id] = kept[j];
        return;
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
  std::vector<float> weights(n);
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    weights[i] = row_math::weight(row[i], m);
    s += weights[i];
  }
  if (!std::isfinite(s) || !(s > 0.0f)) return;
  const float threshold = (1.0f / s) * std::min(q, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float prob = weights[i] / s;
    if (!std::isfinite(prob) || prob < threshold) row[i] = kNegInf;
  }
}

}  // namespace corvane::engine

#include "engine/sampling.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "engine/logits/row_math.h"

namespace corvane::engine {

using row_math::kNegInf;

GenerationState::GenerationState(std::uint64_t hit_len, std::optional<std::uint64_t> seed,
                                 bool want_logprobs)
    : rng(seed ? ChaCha12Rng::from_u64(*seed) : ChaCha12Rng::from_entropy()),
      prefix_cache_hit_len(hit_len) {
  if (want_logprobs) logprobs.emplace();
}

namespace sampling {

float draw(GenerationState& state) {
  return static_cast<float>(state.rng.next_u32() >> 8) * 0x1p-24f;
}

std::uint32_t sample_token(std::span<float> row, const ProcessorContext& context,
                           const GenerateOptions& options, LogitsProcessorChain& chain,
                           GenerationState& state) {
  const bool greedy = options.is_greedy();
  const float u = greedy ? 0.0f : draw(state);
  chain.apply(row, context);
  return greedy ? argmax(row) : sample_categorical(row, u);
}

std::uint32_t argmax(std::span<const float> row) {
  const float m = row_math::max_non_nan(row);
  if (m == kNegInf) return 0;  // also the empty row
  for (std::size_t i = 0; i < row.size(); ++i)
    if (row[i] == m) return static_cast<std::uint32_t>(i);
  return 0;
}

std::uint32_t sample_categorical(std::span<const float> row, float u) {
  const std::size_t n = row.size();
  if (n == 0) return 0;
  const float m = row_math::max_non_nan(row);
  if (!std::isfinite(m)) return argmax(row);
  // Reused across calls: a fresh row-sized buffer per token costs page faults.
  thread_local std::vector<float> weights;
  const float s = row_math::exp_sum(row, m, weights);
  if (!std::isfinite(s) || !(s > 0.0f)) return argmax(row);
  const float c = std::fmin(std::fmax(u, 0.0f), 1.0f);  // a NaN draw counts as 0
  float running = 0.0f;
  row_math::NoOpBound bound(-std::log(s));
  float skip_below = kNegInf;
  for (std::size_t i = 0; i < n; ++i) {
    float w = weights[i];
    if (w == 0.0f) continue;  // adds nothing
    if (w == row_math::kSkipped) {
      const float d = row[i] - m;
      if (d < skip_below) continue;
      w = std::exp(d);
    }
    running += w / s;
    if (c < running) return static_cast<std::uint32_t>(i);
    skip_below = bound.below(running);
  }
  // Rounding left the total below the draw: the last token that may be picked at all, never
  // one a cut-off or constraint removed.
  for (std::size_t i = n; i-- > 0;) {
    const float w = weights[i] == row_math::kSkipped ? std::exp(row[i] - m) : weights[i];
    if (w > 0.0f) return static_cast<std::uint32_t>(i);
  }
  return argmax(row);
}

namespace {

// f32 total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int32_t total_order_key(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

TokenLogprob token_logprobs(std::span<const float> row, std::uint32_t token, std::uint64_t count) {
  using Entry = std::pair<std::uint32_t, float>;
  const std::size_t n = row.size();
  float m = kNegInf;
  for (float x : row)
    if (std::isfinite(x) && x > m) m = x;
  float lse = kNegInf;
  if (m != kNegInf) {
    float s = 0.0f;
    row_math::NoOpBound bound;
    float skip_below = kNegInf;
    for (float x : row) {
      if (!std::isfinite(x) || x - m < skip_below) continue;
      s += std::exp(x - m);
      skip_below = bound.below(s);
    }
    lse = m + std::log(s);
  }
  const float chosen = token < n && std::isfinite(row[token]) ? row[token] - lse : kNegInf;

  // The `count` most probable finite entries. The order among equal values is free, so a
  // selection of the head gives the same list as sorting every candidate.
  std::vector<Entry> top;
  const auto by_key = [](const Entry& a, const Entry& b) {
    return total_order_key(a.second) > total_order_key(b.second);
  };
  if (count <= 64) {
    // Few alternatives: one pass with a heap whose front is the weakest kept entry.
    const auto keep = static_cast<std::size_t>(count);
    top.reserve(keep + 1);
    for (std::size_t i = 0; i < n && keep > 0; ++i) {
      if (!std::isfinite(row[i])) continue;
      const Entry e{static_cast<std::uint32_t>(i), row[i] - lse};
      if (top.size() < keep) {
        top.push_back(e);
        std::push_heap(top.begin(), top.end(), by_key);
      } else if (by_key(e, top.front())) {
        std::pop_heap(top.begin(), top.end(), by_key);
        top.back() = e;
        std::push_heap(top.begin(), top.end(), by_key);
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i)
      if (std::isfinite(row[i])) top.emplace_back(static_cast<std::uint32_t>(i), row[i] - lse);
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(count, top.size()));
    const auto head_end = top.begin() + static_cast<std::ptrdiff_t>(keep);
    std::nth_element(top.begin(), head_end, top.end(), by_key);
    top.erase(head_end, top.end());
  }
  if (std::ranges::none_of(top, [&](const Entry& e) { return e.first == token; }))
    top.emplace_back(token, chosen);
  std::sort(top.begin(), top.end(), by_key);
  return TokenLogprob{std::move(top), token, chosen};
}

}  // namespace sampling

}  // namespace corvane::engine

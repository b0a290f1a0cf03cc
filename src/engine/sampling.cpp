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
  const float u = options.is_greedy() ? 0.0f : draw(state);
  return chain.apply_and_select(row, context, options, u);
}

std::uint32_t argmax(std::span<const float> row) {
  const float m = row_math::max_non_nan(row);
  if (m == kNegInf) return 0;  // also the empty row
  return static_cast<std::uint32_t>(row_math::first_equal(row, m));
}

std::uint32_t sample_categorical(std::span<const float> row, float u) {
  // Reused across calls: fresh row-sized buffers per token cost page faults.
  thread_local RowWeights weights;
  if (!weights.take(row)) return argmax(row);
  return weights.pick(row, u);
}

namespace {

// f32 total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int32_t total_order_key(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Log-sum-exp over the finite entries: m the largest, s the f32 sum of exp(x - m) in index
// order.
float log_sum_exp(std::span<const float> row) {
  // Without positive infinity the finite entries are the ones the softmax weights cover.
  thread_local RowWeights weights;
  if (weights.take(row)) return weights.max() + std::log(weights.sum());
  float m = kNegInf;
  for (float x : row)
    if (std::isfinite(x) && x > m) m = x;
  if (m == kNegInf) return kNegInf;
  float s = 0.0f;
  row_math::NoOpBound bound;
  float skip_below = kNegInf;
  for (float x : row) {
    if (!std::isfinite(x) || x - m < skip_below) continue;
    s += row_math::exp_weight(x - m);
    skip_below = bound.below(s);
  }
  return m + std::log(s);
}

TokenLogprob logprobs_with(std::span<const float> row, std::uint32_t token, std::uint64_t count,
                           float lse) {
  using Entry = std::pair<std::uint32_t, float>;
  using namespace row_math;
  const std::size_t n = row.size();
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
    Block spare;
    for (std::size_t b = 0; b < block_count(n) && keep > 0; ++b) {
      const float* x = block_of(row, b, spare, kNegInf);
      // x - lse rises with x: a block without finite entries, or whose largest one falls below
      // the weakest kept entry, changes nothing.
      F4 top_v = splat(kNegInf);
      for (std::size_t j = 0; j < kBlock; j += 4) {
        const F4 v = load4(x + j);
        top_v = max_keep(top_v, (v - v == splat(0.0f)) ? v : splat(kNegInf));  // finite lanes
      }
      const float block_top = max_of(top_v);
      if (block_top == kNegInf) continue;
      if (top.size() == keep &&
          total_order_key(block_top - lse) < total_order_key(top.front().second))
        continue;
      for (std::size_t j = 0; j < kBlock && b * kBlock + j < n; ++j) {
        if (!std::isfinite(x[j])) continue;
        const Entry e{static_cast<std::uint32_t>(b * kBlock + j), x[j] - lse};
        if (top.size() < keep) {
          top.push_back(e);
          std::push_heap(top.begin(), top.end(), by_key);
        } else if (by_key(e, top.front())) {
          std::pop_heap(top.begin(), top.end(), by_key);
          top.back() = e;
          std::push_heap(top.begin(), top.end(), by_key);
        }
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

}  // namespace

TokenLogprob token_logprobs(std::span<const float> row, std::uint32_t token, std::uint64_t count) {
  return logprobs_with(row, token, count, log_sum_exp(row));
}

TokenLogprob token_logprobs(std::span<const float> row, std::uint32_t token, std::uint64_t count,
                            const LogitsProcessorChain& chain) {
  const RowWeights& weights = chain.weights();
  if (!weights.describes(row)) return token_logprobs(row, token, count);
  return logprobs_with(row, token, count, weights.max() + std::log(weights.sum()));
}

}  // namespace sampling

}  // namespace corvane::engine

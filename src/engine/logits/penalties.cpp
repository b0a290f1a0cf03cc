#include "engine/logits/penalties.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace corvane::engine {

namespace {

// The ids of `ids` that index into a row of `n` entries, sorted, with their repeat counts.
struct IdCount {
  std::uint32_t id;
  std::uint32_t count;
};

std::vector<IdCount> count_ids(std::span<const std::uint32_t> ids, std::size_t n) {
  std::vector<std::uint32_t> sorted;
  sorted.reserve(ids.size());
  for (auto id : ids)
    if (id < n) sorted.push_back(id);
  std::ranges::sort(sorted);
  std::vector<IdCount> counts;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    counts.push_back({sorted[i], static_cast<std::uint32_t>(j - i)});
    i = j;
  }
  return counts;
}

}  // namespace

void RepetitionPenaltyProcessor::apply(std::span<float> row, const ProcessorContext& context) {
  const float r = penalty_;
  if (!std::isfinite(r) || !(r > 0.0f) || r == 1.0f) return;
  // The sequence is the history followed by the generated tokens (which the history already
  // ends with), and the window counts its entries.
  const std::size_t total = context.history.size() + context.generated.size();
  std::size_t skip = 0;
  if (window_ && *window_ < total) skip = total - static_cast<std::size_t>(*window_);
  std::vector<std::uint32_t> seen;
  seen.reserve(total - skip);
  for (std::size_t i = skip; i < total; ++i) {
    seen.push_back(i < context.history.size() ? context.history[i]
                                              : context.generated[i - context.history.size()]);
  }
  for (const auto& [id, count] : count_ids(seen, row.size())) {
    float& logit = row[id];
    logit = logit > 0.0f ? logit / r : logit * r;
  }
}

void FrequencyPenaltyProcessor::apply(std::span<float> row, const ProcessorContext& context) {
  const float f = penalty_;
  if (f == 0.0f || !std::isfinite(f)) return;
  for (const auto& [id, count] : count_ids(context.generated, row.size()))
    row[id] -= static_cast<float>(count) * f;
}

void PresencePenaltyProcessor::apply(std::span<float> row, const ProcessorContext& context) {
  const float p = penalty_;
  if (p == 0.0f || !std::isfinite(p)) return;
  for (const auto& entry : count_ids(context.generated, row.size())) row[entry.id] -= p;
}

}  // namespace corvane::engine

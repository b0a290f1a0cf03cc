/*
 * Implements prompt lookup as a free function and wraps it in a Proposer that keeps the ngram and
 * max_tokens settings; the factory refuses zero settings, and each propose call hands the round's
 * context tokens and budget straight to the function, so the wrapper adds no state between rounds.
 */
#include "engine/speculative/prompt_lookup.h"

#include <algorithm>

namespace corvane::engine::speculative {

namespace {

class PromptLookupProposer final : public Proposer {
 public:
  PromptLookupProposer(std::uint64_t ngram, std::uint64_t max_tokens) : ngram_(ngram), max_tokens_(max_tokens) {}

  Result<std::vector<std::uint32_t>> propose(const ProposalContext& context) override {
    return prompt_lookup(ngram_, max_tokens_, context.context_tokens, context.budget);
  }

 private:
  std::uint64_t ngram_;
  std::uint64_t max_tokens_;
};

}  // namespace

std::vector<std::uint32_t> prompt_lookup(std::uint64_t ngram, std::uint64_t max_tokens,
                                         std::span<const std::uint32_t> context, std::uint64_t budget) {
  const std::uint64_t length = context.size();
  const std::uint64_t most = std::min(max_tokens, budget);
  // With length <= ngram there is no window before the suffix, so nothing can match.
  if (ngram == 0 || most == 0 || length <= ngram) return {};
  const auto pattern = context.last(ngram);
  // Latest window first; windows may overlap the suffix but never are it.
  for (std::uint64_t i = 1; i <= length - ngram; ++i) {
    // Windows are scanned from start = length - ngram - 1 down to 0, so the latest match wins.
    const std::uint64_t start = length - ngram - i;
    if (!std::ranges::equal(context.subspan(start, ngram), pattern)) continue;
    // min(i, most) keeps the follow span inside context, since start + ngram + i == length.
    // Example: context [5,6,7,5,6], ngram 2, pattern [5,6]: i=1 [7,5] and i=2 [6,7] miss, i=3
    // start 0 matches, follow = [7,5,6] when most >= 3.
    const auto follow = context.subspan(start + ngram, std::min(i, most));
    return {follow.begin(), follow.end()};
  }
  return {};
}

Result<std::unique_ptr<Proposer>> prompt_lookup_proposer(std::uint64_t ngram, std::uint64_t max_tokens) {
  if (ngram == 0) return std::unexpected(EngineError("ngram must be greater than zero"));
  if (max_tokens == 0) return std::unexpected(EngineError("max_tokens must be greater than zero"));
  return std::make_unique<PromptLookupProposer>(ngram, max_tokens);
}

}  // namespace corvane::engine::speculative

#pragma once

// Prompt lookup: proposes the tokens that followed the latest earlier occurrence of the
// sequence's last few tokens. No model runs; it pays off where the output copies the prompt or
// itself.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/speculative/driver.h"

namespace corvane::engine::speculative {

// At most min(max_tokens, budget) tokens: those after the latest window of `ngram` tokens, other
// than the suffix itself, that equals the last `ngram` tokens of `context`; none without one.
std::vector<std::uint32_t> prompt_lookup(std::uint64_t ngram, std::uint64_t max_tokens,
                                         std::span<const std::uint32_t> context, std::uint64_t budget);

// The proposer of a prompt-lookup request; refuses zero settings.
std::expected<std::unique_ptr<Proposer>, EngineError> prompt_lookup_proposer(std::uint64_t ngram,
                                                                            std::uint64_t max_tokens);

}  // namespace corvane::engine::speculative

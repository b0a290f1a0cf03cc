#pragma once

// Picking a token from a logits row, greedily or by a seeded draw, and the log-probabilities
// of the pick.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/chacha.h"
#include "engine/generate_options.h"
#include "engine/logits/chain.h"
#include "engine/logits/processor.h"
#include "tokenizer/tokenizer.h"

namespace corvane::engine {

struct TokenLogprob {
  // (token id, log-probability), highest first.
  std::vector<std::pair<std::uint32_t, float>> top;
  std::uint32_t token = 0;
  float logprob = 0.0f;

  bool operator==(const TokenLogprob&) const = default;
};

// The per-request state of sampling and of the generation loop.
struct GenerationState {
  // With a seed the draws are fixed by it; without, the generator takes OS entropy.
  GenerationState(std::uint64_t prefix_cache_hit_len, std::optional<std::uint64_t> seed,
                  bool want_logprobs);

  // Advanced only by `sampling::draw`, never reseeded during a request.
  ChaCha12Rng rng;
  // Prompt tokens whose KV came from the prefix cache.
  std::uint64_t prefix_cache_hit_len = 0;
  // Present exactly when the request asked for log-probabilities.
  std::optional<std::vector<TokenLogprob>> logprobs;
  std::vector<std::uint32_t> token_ids;
  // The streamed text so far (the pieces of `detokenizer`); kept up to date only while the
  // chain has processors.
  std::string text;
  // Incremental decode of the generated ids, started on the first streamed token, so that the
  // pieces join up to the decode of all ids.
  std::optional<tokenizer::StreamDecoder> detokenizer;
};

namespace sampling {

// A uniform number in [0, 1): the next 32-bit word's top 24 bits times 2^-24. One word per draw.
float draw(GenerationState& state);

// Runs the chain on the row and picks: greedy (temperature 0 or the greedy flag) takes the
// largest logit and draws nothing; otherwise one draw, made before the chain runs, picks by
// the row's softmax.
std::uint32_t sample_token(std::span<float> row, const ProcessorContext& context,
                           const GenerateOptions& options, LogitsProcessorChain& chain,
                           GenerationState& state);

// The first index of the largest entry, NaN ignored; 0 for an empty row or one with nothing
// above negative infinity.
std::uint32_t argmax(std::span<const float> row);

// The first index whose cumulative softmax probability exceeds u. Entries of zero weight
// (masked, NaN) are never picked. Degenerate rows fall back to `argmax`.
std::uint32_t sample_categorical(std::span<const float> row, float u);

// The chosen token's log-probability under the row's softmax (finite entries only) and the
// `count` most probable alternatives; the chosen token is added when it is not among them.
TokenLogprob token_logprobs(std::span<const float> row, std::uint32_t token, std::uint64_t count);
// The same, reusing the softmax sum the chain took when it picked from this row (when it still
// holds it and the row is unchanged).
TokenLogprob token_logprobs(std::span<const float> row, std::uint32_t token, std::uint64_t count,
                            const LogitsProcessorChain& chain);

}  // namespace sampling

}  // namespace corvane::engine

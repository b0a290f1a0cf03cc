#pragma once

// The speculative driver: the alternative to the plain generation loop for greedy requests.
// Each round a proposer guesses the next tokens cheaply, the target scores them all in one run,
// and the driver keeps the longest prefix that the target itself would have chosen plus one token
// of the target's own, so the output is the plain loop's token for token.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_error.h"
#include "engine/generate_options.h"
#include "engine/generation.h"
#include "engine/speculative/round_report.h"
#include "engine/speculative/spec.h"

namespace corvane::engine::speculative {

// What a proposer may read in one round.
struct ProposalContext {
  // The target's greedy choice for the next position; set only for proposers that ask for the
  // target's step before they propose.
  std::optional<std::uint32_t> next_token;
  // The session's tokens: prompt, committed tokens and the pending one.
  std::span<const std::uint32_t> context_tokens;
  std::span<const std::uint32_t> generated_tokens;
  std::string_view generated_text;
  const GenerateOptions& options;
  LogitsProcessorChain& chain;
  // The request's sampling state: its processors pick draft tokens with the request's own rules.
  GenerationState& state;
  // The most tokens this round may propose (at least 1).
  std::uint64_t budget = 1;
  // The width of the target's logits (static, or seen in an earlier run): the ids it can read.
  std::optional<std::uint64_t> target_vocab;
};

class Proposer {
 public:
  virtual ~Proposer() = default;
  // Proposers that read the target's next-token choice (and hidden states) get the target's
  // step over the pending tokens before they propose; the others propose from the tokens alone,
  // and the pending tokens then ride along in the verification run.
  virtual bool needs_target_step() const { return false; }
  // That step: the next-token logits row of the pending tokens. Head proposers run it with
  // their hidden-state outputs (target_hidden.h) and keep those for `propose`.
  virtual std::expected<std::vector<float>, EngineError> target_step(const decode::StepContext& ctx,
                                                                     decode::DecodeSessionRunner& runner) {
    return runner.step_logits(ctx);
  }
  // At most `context.budget` tokens, possibly none.
  virtual std::expected<std::vector<std::uint32_t>, EngineError> propose(const ProposalContext& context) = 0;
  // The session's tokens changed (end of a round, or a finish): proposer state follows them.
  virtual std::expected<void, EngineError> sync(std::span<const std::uint32_t> /*session_tokens*/) {
    return {};
  }
};


// What the engine lends the driver for one request.
struct DriverContext {
  const ort::Session& session;
  const kv_bridge::KvIoMapping* mapping = nullptr;
  kv::PagedKvCache& cache;
  scheduler::RequestScheduler& scheduler;
  const tokenizer::Tokenizer& tokenizer;
  // The engine's draft model, when one is loaded.
  engine::DraftModel* draft = nullptr;
  std::uint64_t sequence = 0;
  GenerationSession& generation;
  // The method of a request that names none, and the default number of drafted tokens.
  const std::optional<SpeculativeMethod>& default_method;
  std::uint64_t default_num_speculative_tokens = 1;
  const RoundObserver* observer = nullptr;
  // The engine's loaded head proposer, if any.
  const LoadedProposers* proposers = nullptr;
};

// The request's method, else the engine's default; none when neither names one.
const SpeculativeMethod* effective_method(const GenerateOptions& options,
                                          const std::optional<SpeculativeMethod>& default_method);

// Whether a request takes the speculative path: a method whose proposer the engine can run, no
// constraint, greedy decoding, and KV pairing on the target.
bool can_speculate(const Engine& engine, const GenerateOptions& options);

// Whether a session's runners score several tokens in one run as single steps do, and can be
// cut back after a verification: not with fixed loop-carried state or a sliding window.
bool session_can_verify(const GenerationSession& session);

// Runs the request to its end in speculative rounds.
std::expected<GenerateOutput, EngineError> generate(DriverContext& ctx, GenerationState& state,
                                                    const GenerateOptions& options, LogitsProcessorChain& chain,
                                                    std::optional<std::uint64_t> context_limit,
                                                    const StreamCallback* callback);

// The number of tokens a request's method may propose per round (at least 1).
std::uint64_t proposal_budget(const SpeculativeMethod& method, const GenerateOptions& options,
                              std::uint64_t default_num_speculative_tokens);

// The target's greedy choice from a logits row: the first index of the largest value.
std::expected<std::uint32_t, EngineError> target_argmax(std::span<const float> row);

EngineError err_advance_kv_sequence(std::uint64_t sequence, const kv::KvError& error);
EngineError err_detokenize_speculative_context(const tokenizer::TokenizerError& error);

}  // namespace corvane::engine::speculative

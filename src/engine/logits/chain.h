#pragma once

// The ordered processors a request's logits rows pass before a token is picked.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "engine/generate_options.h"
#include "engine/logits/processor.h"

namespace corvane::tokenizer {
class Tokenizer;
}

namespace corvane::engine {

// Builds the processor of the option `constraint` (JSON mode or a grammar) from the options
// and the engine's tokenizer; the constrained-decoding code supplies it.
using ConstraintFactory =
    std::function<std::expected<std::unique_ptr<LogitsProcessor>, common::Error>(
        const GenerateOptions&, const tokenizer::Tokenizer&)>;

class LogitsProcessorChain {
 public:
  LogitsProcessorChain() = default;

  // In this order, each only when its setting is not neutral: repetition, frequency and
  // presence penalties, stop sequences, the constraint, temperature, top-k, top-p, min-p. An
  // all-default request gets an empty chain.
  static std::expected<LogitsProcessorChain, common::Error> from_options(
      const GenerateOptions& options, const tokenizer::Tokenizer* tokenizer,
      const ConstraintFactory& make_constraint = {});

  // Empty, or only processors the device sampler reproduces from the options.
  bool is_sampling_only() const;
  bool empty() const { return processors_.empty(); }
  std::size_t size() const { return processors_.size(); }
  const LogitsProcessor& at(std::size_t i) const { return *processors_.at(i); }

  // Every processor on the row, in chain order.
  void apply(std::span<float> row, const ProcessorContext& context);
  // `apply`, then the pick: the largest logit when greedy, else a categorical draw with `u`
  // (a draw already made by the caller). The softmax weights the cut-offs took are reused for
  // the pick and, when the options ask for log-probabilities, kept for
  // `sampling::token_logprobs` of the same row.
  std::uint32_t apply_and_select(std::span<float> row, const ProcessorContext& context,
                                 const GenerateOptions& options, float u);
  // The weights of the row of the last `apply_and_select`, while they are held.
  const RowWeights& weights() const { return weights_; }
  // The first processor in chain order that reports a stop gives the stop index.
  std::optional<std::uint64_t> should_stop(const ProcessorContext& context) const;
  // The first processor failure of the last `apply` (a constraint that allows no token), or
  // null: the row must not be sampled then.
  const common::Error* failure() const;

  void push(std::unique_ptr<LogitsProcessor> processor) {
    processors_.push_back(std::move(processor));
  }

 private:
  std::vector<std::unique_ptr<LogitsProcessor>> processors_;
  RowWeights weights_;
};

}  // namespace corvane::engine

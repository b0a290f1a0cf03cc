/*
 * Turns a request's generation options into an ordered list of logits processors, runs them over
 * each logits row and picks the next token. The shared RowWeights member carries softmax weights
 * from one processor to the next through apply_shared, and on to the pick, so the last cut-off's
 * weights need not be recomputed. The pick in apply_and_select always follows apply on the same
 * row. should_stop and failure then ask each processor in chain order.
 */
#include "engine/logits/chain.h"

#include <cstring>

#include "engine/logits/penalties.h"
#include "engine/logits/sampling_filters.h"
#include "engine/logits/stop_sequence.h"
#include "engine/sampling.h"

namespace corvane::engine {

std::expected<LogitsProcessorChain, common::Error> LogitsProcessorChain::from_options(
    const GenerateOptions& options, const tokenizer::Tokenizer* tokenizer,
    const ConstraintFactory& make_constraint) {
  // The options are validated before this point, so plain comparisons suffice.
  LogitsProcessorChain chain;
  if (options.repetition_penalty != 1.0f)
    chain.push(std::make_unique<RepetitionPenaltyProcessor>(options.repetition_window,
                                                            options.repetition_penalty));
  if (options.frequency_penalty != 0.0f)
    chain.push(std::make_unique<FrequencyPenaltyProcessor>(options.frequency_penalty));
  if (options.presence_penalty != 0.0f)
    chain.push(std::make_unique<PresencePenaltyProcessor>(options.presence_penalty));
  if (!options.stop.empty()) chain.push(std::make_unique<StopSequenceProcessor>(options.stop));
  // The constraint sits after the penalties and stop sequences and before temperature and the
  // cut-offs. A missing tokenizer or factory fails the whole build rather than leaving the
  // constraint out.
  if (options.constraint) {
    if (tokenizer == nullptr)
      return std::unexpected(common::Error("constrained decoding requires a tokenizer"));
    if (!make_constraint)
      return std::unexpected(common::make_error(
          "constrained decoding ({}) is not available in this build", options.constraint->name()));
    auto constraint = make_constraint(options, *tokenizer);
    if (!constraint) return std::unexpected(std::move(constraint.error()));
    chain.push(std::move(*constraint));
  }
  // Temperature 1 leaves the row unchanged, so it adds no stage, and a temperature that is not
  // positive adds none either.
  if (options.temperature > 0.0f && options.temperature != 1.0f)
    chain.push(std::make_unique<TemperatureProcessor>(options.temperature));
  if (options.top_k != 0) chain.push(std::make_unique<TopKProcessor>(options.top_k));
  if (options.top_p < 1.0f) chain.push(std::make_unique<TopPProcessor>(options.top_p));
  if (options.min_p > 0.0f) chain.push(std::make_unique<MinPProcessor>(options.min_p));
  return chain;
}

bool LogitsProcessorChain::is_sampling_only() const {
  for (const auto& processor : processors_) {
    const char* name = processor->name();
    const bool sampling = std::strcmp(name, "temperature") == 0 || std::strcmp(name, "top_k") == 0 ||
                          std::strcmp(name, "top_p") == 0 || std::strcmp(name, "min_p") == 0;
    if (!sampling) return false;
  }
  return true;
}

void LogitsProcessorChain::apply(std::span<float> row, const ProcessorContext& context) {
  // Weights left from the previous row must not describe this one. Each processor then either
  // keeps them matching its result or drops them.
  weights_.drop();
  for (auto& processor : processors_) processor->apply_shared(row, context, weights_);
}

std::uint32_t LogitsProcessorChain::apply_and_select(std::span<float> row,
                                                     const ProcessorContext& context,
                                                     const GenerateOptions& options, float u) {
  apply(row, context);
  std::uint32_t token = 0;
  if (options.is_greedy())
    token = sampling::argmax(row);
  else if (weights_.held() || weights_.take(row))
    token = weights_.pick(row, u);
  else
    token = sampling::argmax(row);  // a degenerate row, as in `sampling::sample_categorical`
  // Kept only when held, so later log-probabilities come from the same weights the pick used.
  if (options.logprobs && weights_.held()) weights_.remember(row);
  return token;
}

std::optional<std::uint64_t> LogitsProcessorChain::should_stop(
    const ProcessorContext& context) const {
  for (const auto& processor : processors_)
    if (auto stop = processor->should_stop(context)) return stop;
  return std::nullopt;
}

const common::Error* LogitsProcessorChain::failure() const {
  for (const auto& processor : processors_)
    if (const common::Error* error = processor->failure()) return error;
  return nullptr;
}

}  // namespace corvane::engine

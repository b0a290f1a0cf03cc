#pragma once

#include <vector>

#include "engine/generate_options.h"
#include "engine/logits/processor.h"

namespace corvane::engine {

// Reports a stop when the generated text ends with one of the stop texts, or the generated
// ids end with one of the stop id lists; the index is the first matching entry's. The row is
// left as it is.
class StopSequenceProcessor final : public LogitsProcessor {
 public:
  explicit StopSequenceProcessor(std::vector<StopSequence> stops) : stops_(std::move(stops)) {}
  void apply(std::span<float> /*row*/, const ProcessorContext& /*context*/) override {}
  const char* name() const override { return "stop_sequence"; }
  std::optional<std::uint64_t> should_stop(const ProcessorContext& context) const override;

 private:
  std::vector<StopSequence> stops_;
};

}  // namespace corvane::engine

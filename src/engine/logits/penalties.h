#pragma once

// Penalties on tokens already seen: they touch only the ids they count, never the whole row.

#include <cstdint>
#include <optional>

#include "engine/logits/processor.h"

namespace corvane::engine {

// Divides positive logits and multiplies the others by the penalty, once per distinct id among
// the last `window` entries of the history followed by the generated tokens.
class RepetitionPenaltyProcessor final : public LogitsProcessor {
 public:
  RepetitionPenaltyProcessor(std::optional<std::uint64_t> window, float penalty)
      : window_(window), penalty_(penalty) {}
  void apply(std::span<float> row, const ProcessorContext& context) override;
  const char* name() const override { return "repetition_penalty"; }

 private:
  std::optional<std::uint64_t> window_;
  float penalty_;
};

// Subtracts the penalty once per occurrence of each generated token (prompt tokens not counted).
class FrequencyPenaltyProcessor final : public LogitsProcessor {
 public:
  explicit FrequencyPenaltyProcessor(float penalty) : penalty_(penalty) {}
  void apply(std::span<float> row, const ProcessorContext& context) override;
  const char* name() const override { return "frequency_penalty"; }

 private:
  float penalty_;
};

// Subtracts the penalty once per distinct generated token.
class PresencePenaltyProcessor final : public LogitsProcessor {
 public:
  explicit PresencePenaltyProcessor(float penalty) : penalty_(penalty) {}
  void apply(std::span<float> row, const ProcessorContext& context) override;
  const char* name() const override { return "presence_penalty"; }

 private:
  float penalty_;
};

}  // namespace corvane::engine

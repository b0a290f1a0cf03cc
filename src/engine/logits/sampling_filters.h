#pragma once

// Temperature and the cut-offs (top-k, top-p, min-p). Each masks what it cuts to negative
// infinity, and all of them are what the device sampler reproduces from the options.

#include <cstdint>
#include <vector>

#include "engine/logits/processor.h"

namespace corvane::engine {

// Divides every logit by the temperature.
class TemperatureProcessor final : public LogitsProcessor {
 public:
  explicit TemperatureProcessor(float temperature) : temperature_(temperature) {}
  void apply(std::span<float> row, const ProcessorContext& context) override;
  const char* name() const override { return "temperature"; }

 private:
  float temperature_;
};

// Keeps the k largest logits and every logit tied with the k-th; NaN entries are cut.
class TopKProcessor final : public LogitsProcessor {
 public:
  explicit TopKProcessor(std::uint64_t top_k) : top_k_(top_k) {}
  void apply(std::span<float> row, const ProcessorContext& context) override;
  const char* name() const override { return "top_k"; }

 private:
  std::uint64_t top_k_;
  std::vector<float> scratch_;  // kept across steps: a row-sized buffer per step is costly
};

// Keeps the smallest set of most probable tokens whose probabilities, summed from the top in
// f32, reach p (at least one token).
class TopPProcessor final : public LogitsProcessor {
 public:
  explicit TopPProcessor(float top_p) : top_p_(top_p) {}
  void apply(std::span<float> row, const ProcessorContext& context) override;
  void apply_shared(std::span<float> row, const ProcessorContext& context,
                    RowWeights& weights) override;
  const char* name() const override { return "top_p"; }

 private:
  // `pass_on`: leave `weights` describing the result (else they are dropped).
  void cut(std::span<float> row, RowWeights& weights, bool pass_on);
  // Cuts every entry whose weight is below `last`, and those equal to it past the first `ties`.
  static void keep_from(std::span<float> row, RowWeights& weights, float last, std::size_t ties,
                        bool pass_on);

  float top_p_;
  RowWeights own_;
  // Scratch kept across steps: row-sized buffers per step are costly.
  std::vector<float> ordered_;
  std::vector<float> spare_;
};

// Keeps the tokens whose probability is at least min(q, 1) times the top probability.
class MinPProcessor final : public LogitsProcessor {
 public:
  explicit MinPProcessor(float min_p) : min_p_(min_p) {}
  void apply(std::span<float> row, const ProcessorContext& context) override;
  void apply_shared(std::span<float> row, const ProcessorContext& context,
                    RowWeights& weights) override;
  const char* name() const override { return "min_p"; }

 private:
  void cut(std::span<float> row, RowWeights& weights, bool pass_on) const;

  float min_p_;
  RowWeights own_;
};

}  // namespace corvane::engine

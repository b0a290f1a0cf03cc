// Seeded sampled generations under JSON schemas through the real processor chain and sampler,
// with random logits rows in place of a model's over the llama2 vocabulary: every output
// parses strictly and an independent validator (Python's jsonschema) finds it valid.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "constrained_test_util.h"

namespace corvane::engine {
namespace {

// Structural pieces and the end of sequence are favoured, so documents close.
const std::vector<float>& bias() {
  static const auto b = testing::bias_for(testing::llama2(), "{}[]\",:");
  return b;
}

// Rows are windows at random offsets into one table of normal noise: drawing a fresh row per step
// would cost more than the constraint under test.
void noise_row(std::mt19937& draws, std::span<float> row) {
  static const std::vector<float> noise = [] {
    std::mt19937 gen(17);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    std::vector<float> out(1 << 20);
    for (auto& x : out) x = normal(gen);
    return out;
  }();
  const std::size_t offset = draws() % (noise.size() - row.size());
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = noise[offset + i] + bias()[i];
}

TEST(JsonSchemaSampling, OutputsParseAndValidate) {
  const auto generate = [](const char* schema, std::uint64_t seed) -> std::optional<std::string> {
    return testing::sample_until_eos(testing::sampled(ConstraintSpec::json_schema(schema)), seed, 600, noise_row);
  };
  testing::expect_valid_schema_outputs(generate);
}

}  // namespace
}  // namespace corvane::engine

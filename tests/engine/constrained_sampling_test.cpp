// Seeded sampled generations through the real processor chain and sampler, with logits rows
// drawn at random in place of a model's: whatever the draws, JSON mode output parses with a
// strict parser and regex output matches the pattern.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "constrained_test_util.h"
#include "grammar/json_scanner.h"
#include "grammar/regex.h"

namespace corvane::engine {
namespace {

using testing::bias_for;
using testing::llama2;
using testing::sampled;

// One generation over rows of fresh normal noise plus `bias`: the text at the end of sequence, or
// nothing after a reported failure.
std::optional<std::string> generate(const GenerateOptions& options, const std::vector<float>& bias,
                                    std::uint64_t seed) {
  return testing::sample_until_eos(options, seed, 400, [&](std::mt19937& draws, std::span<float> row) {
    std::normal_distribution<float> noise(0.0f, 2.0f);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = noise(draws) + bias[i];
  });
}

TEST(ConstrainedSampling, JsonModeOutputParsesStrictly) {
  const auto options = sampled(ConstraintSpec::json_mode());
  const auto bias = bias_for(llama2(), "{}[]\",:0123456789");
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    const auto text = generate(options, bias, seed);
    if (!text) continue;
    EXPECT_TRUE(grammar::json_text_is_complete(*text)) << seed << ": " << *text;
    EXPECT_TRUE(nlohmann::json::accept(*text)) << seed << ": " << *text;
  }
}

TEST(ConstrainedSampling, RegexOutputMatches) {
  const char* pattern = "[A-Z][a-z]{2,8}( [a-z]{2,8}){1,5}\\. (Yes|No)!";
  const auto options = sampled(ConstraintSpec::regex(pattern));
  const auto bias = bias_for(llama2(), ".!");
  auto regex = grammar::Regex::compile(pattern);
  ASSERT_TRUE(regex);
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    const auto text = generate(options, bias, seed);
    if (!text) continue;
    EXPECT_TRUE(regex->matches(*text)) << seed << ": " << *text;
  }
}

}  // namespace
}  // namespace corvane::engine

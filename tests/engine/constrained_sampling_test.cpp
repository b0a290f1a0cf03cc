// Seeded sampled generations through the real processor chain and sampler, with logits rows
// drawn at random in place of a model's: whatever the draws, JSON mode output parses with a
// strict parser and regex output matches the pattern.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/constraint/constraint.h"
#include "engine/logits/chain.h"
#include "engine/sampling.h"
#include "grammar/json_scanner.h"
#include "grammar/regex.h"
#include "tokenizer/tokenizer.h"

namespace corvane::engine {
namespace {

constexpr std::uint32_t kEos = 2;

const tokenizer::Tokenizer& llama2() {
  static const auto tok = [] {
    auto t = tokenizer::Tokenizer::from_file(std::filesystem::path(CORVANE_DEPS_DIR) /
                                             "tokenizers" / "llama2" / "tokenizer.json");
    if (!t) throw std::runtime_error(t.error().to_string());
    return std::move(*t);
  }();
  return tok;
}

// Logit offsets that make random rows end generations: structural pieces and the end of
// sequence are favoured.
std::vector<float> bias_for(const tokenizer::Tokenizer& tok, const char* favoured) {
  std::vector<float> bias(tok.vocab_size(), 0.0f);
  for (std::uint32_t id = 0; id < bias.size(); ++id) {
    auto text = tok.decode(std::span<const std::uint32_t>(&id, 1), true);
    if (text && text->find_first_of(favoured) != std::string::npos) bias[id] = 2.5f;
  }
  bias[kEos] = 6.0f;
  return bias;
}

// One generation: the text decoded from all ids, or a failure.
std::string generate(LogitsProcessorChain& chain, const GenerateOptions& options,
                     const std::vector<float>& bias, std::uint64_t seed) {
  const auto& tok = llama2();
  GenerationState state(0, seed, false);
  std::mt19937 rows(static_cast<std::uint32_t>(seed));
  std::normal_distribution<float> noise(0.0f, 2.0f);
  std::vector<float> row(tok.vocab_size());
  for (int step = 0; step < 400; ++step) {
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = noise(rows) + bias[i];
    const ProcessorContext context{{}, state.token_ids, state.text};
    const auto token = sampling::sample_token(row, context, options, chain, state);
    if (const auto* failure = chain.failure()) {
      ADD_FAILURE() << "seed " << seed << ": " << failure->message();
      return {};
    }
    state.token_ids.push_back(token);
    if (token == kEos) {
      auto text = tok.decode(state.token_ids, true);
      EXPECT_TRUE(text);
      return text ? *text : std::string();
    }
    auto piece = tok.decode(std::span<const std::uint32_t>(&token, 1), true);
    state.text += piece ? *piece : std::string();
  }
  ADD_FAILURE() << "seed " << seed << ": no end of sequence in 400 tokens";
  return {};
}

GenerateOptions sampled(ConstraintSpec constraint) {
  GenerateOptions options;
  options.constraint = std::move(constraint);
  options.eos_token_id = kEos;
  options.temperature = 0.9f;
  options.top_k = 64;
  return options;
}

TEST(ConstrainedSampling, JsonModeOutputParsesStrictly) {
  const auto options = sampled(ConstraintSpec::json_mode());
  const auto bias = bias_for(llama2(), "{}[]\",:0123456789");
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    auto chain = LogitsProcessorChain::from_options(options, &llama2(), make_constraint_processor);
    ASSERT_TRUE(chain) << chain.error().message();
    const std::string text = generate(*chain, options, bias, seed);
    EXPECT_TRUE(grammar::json_text_is_complete(text)) << seed << ": " << text;
    EXPECT_TRUE(nlohmann::json::accept(text)) << seed << ": " << text;
  }
}

TEST(ConstrainedSampling, RegexOutputMatches) {
  const char* pattern = "[A-Z][a-z]{2,8}( [a-z]{2,8}){1,5}\\. (Yes|No)!";
  const auto options = sampled(ConstraintSpec::regex(pattern));
  const auto bias = bias_for(llama2(), ".!");
  auto regex = grammar::Regex::compile(pattern);
  ASSERT_TRUE(regex);
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    auto chain = LogitsProcessorChain::from_options(options, &llama2(), make_constraint_processor);
    ASSERT_TRUE(chain) << chain.error().message();
    const std::string text = generate(*chain, options, bias, seed);
    EXPECT_TRUE(regex->matches(text)) << seed << ": " << text;
  }
}

}  // namespace
}  // namespace corvane::engine

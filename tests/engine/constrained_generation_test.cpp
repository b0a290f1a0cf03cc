// Seeded sampled generations through the engine on a fixture model (random weights, the llama2
// vocabulary) under each kind of constraint: JSON mode output parses strictly, regex output
// matches the pattern (checked with std::regex), JSON schema output parses and an independent
// validator (Python's jsonschema) finds it valid. One engine serves every request.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "constrained_test_util.h"
#include "decode_test_util.h"
#include "engine/engine.h"
#include "grammar/json_scanner.h"

namespace corvane::engine {
namespace {

using testing::fixture;

class ConstrainedGeneration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = testing::load_engine(fixture("standard")).release();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  struct Outcome {
    std::expected<GenerateOutput, EngineError> result;
    std::string streamed;  // the text streamed before the end, failed generations included
  };

  static Outcome generate(ConstraintSpec constraint, std::uint64_t seed, std::uint64_t max_new_tokens,
                          bool stop_at_eos = true) {
    GenerateRequest request{std::string("Answer:"), {}};
    request.options.stop_at_eos = stop_at_eos;
    // The fixture has 256 positions.
    request.options.max_context = std::min<std::uint64_t>(256, max_new_tokens + 8);
    request.options.constraint = std::move(constraint);
    request.options.seed = seed;
    request.options.temperature = 1.0f;
    request.options.max_new_tokens = max_new_tokens;
    Outcome outcome{std::unexpected(EngineError("not run")), {}};
    StreamCallback collect = [&](TokenEvent e) -> std::expected<void, EngineError> {
      outcome.streamed += e.text;
      return {};
    };
    outcome.result = engine_->generate(std::move(request), &collect);
    return outcome;
  }

  static Engine* engine_;
};

Engine* ConstrainedGeneration::engine_ = nullptr;

// A strict parse: syntax errors fail; a number beyond double's range (a limit of the parser,
// not of JSON's grammar) is the one tolerated complaint.
void expect_strict_json(const std::string& text, std::uint64_t seed) {
  try {
    const auto value = nlohmann::json::parse(text);
    EXPECT_FALSE(value.is_discarded());
  } catch (const nlohmann::json::out_of_range& e) {
    EXPECT_EQ(e.id, 406) << seed << ": " << text << ": " << e.what();
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << seed << ": " << text << ": " << e.what();
  }
}

// Random weights spread the probability over the whole vocabulary, so a string, once open, is
// closed only by the rare tokens holding a quote: most strings run past any budget. Those
// generations must end with the loop's incomplete-JSON error, their text still a JSON prefix;
// every generation that ends otherwise must parse.
TEST_F(ConstrainedGeneration, JsonModeOutputParsesStrictly) {
  int complete = 0;
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    const auto out = generate(ConstraintSpec::json_mode(), seed, 120);
    if (!out.result) {
      EXPECT_EQ(out.result.error().message(),
                "JSON constrained decoding stopped before a complete JSON value; increase max_new_tokens or "
                "max_context")
          << seed;
      EXPECT_TRUE(grammar::JsonPrefixScanner::scan(out.streamed)) << seed << ": " << out.streamed;
      continue;
    }
    ++complete;
    EXPECT_TRUE(grammar::json_text_is_complete(out.result->text)) << seed << ": " << out.result->text;
    expect_strict_json(out.result->text, seed);
  }
  EXPECT_GE(complete, 10);
}

// Strings are bounded (but for the further property names one anyOf branch allows, which no seed
// here opens) and arrays and numbers end soon enough, so every generation ends with the end of
// sequence within the budget.
TEST_F(ConstrainedGeneration, JsonSchemaOutputsParseAndValidate) {
  const auto generate_text = [](const char* schema, std::uint64_t seed) -> std::optional<std::string> {
    const auto out = generate(ConstraintSpec::json_schema(schema), seed, 240);
    if (!out.result) {
      ADD_FAILURE() << "seed " << seed << ": " << out.result.error().message();
      return std::nullopt;
    }
    EXPECT_EQ(out.result->finish_reason, FinishReason::eos_token()) << "seed " << seed << ": " << out.result->text;
    return out.result->text;
  };
  testing::expect_valid_schema_outputs(generate_text);
}

TEST_F(ConstrainedGeneration, RegexOutputMatches) {
  const char* pattern = "[A-Z][a-z]{2,8}( [a-z]{2,8}){1,5}\\. (Yes|No)!";
  const std::regex reference(pattern);
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    const auto out = generate(ConstraintSpec::regex(pattern), seed, 64);
    ASSERT_TRUE(out.result) << seed << ": " << out.result.error().message();
    EXPECT_EQ(out.result->finish_reason, FinishReason::eos_token()) << seed;
    EXPECT_TRUE(std::regex_match(out.result->text, reference)) << seed << ": " << out.result->text;
  }
}

// When the end of sequence does not end the generation, a complete grammar keeps allowing only
// the end of sequence: the generation runs on to its token limit without failing, its text the
// grammar's sentence.
TEST_F(ConstrainedGeneration, ACompleteGrammarRunsOnWithTheEndOfSequence) {
  const std::pair<ConstraintSpec, std::regex> cases[] = {
      {ConstraintSpec::regex("(Yes|No)!"), std::regex("(Yes|No)!")},
      {ConstraintSpec::lark("start: (\"yes\" | \"no\") \"!\""), std::regex("(yes|no)!")},
      {ConstraintSpec::json_schema(R"({"type": "boolean"})"), std::regex("true|false")},
  };
  for (const auto& [spec, reference] : cases) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      const auto out = generate(spec, seed, 24, false);
      ASSERT_TRUE(out.result) << spec.text << " seed " << seed << ": " << out.result.error().message();
      EXPECT_EQ(out.result->finish_reason, FinishReason::max_tokens()) << spec.text;
      EXPECT_TRUE(std::regex_match(out.result->text, reference)) << spec.text << ": " << out.result->text;
      const auto& ids = out.result->token_ids;
      ASSERT_EQ(ids.size(), 24u);
      const auto first_eos = std::find(ids.begin(), ids.end(), 2u);  // llama2's end of sequence
      ASSERT_NE(first_eos, ids.end()) << spec.text;
      EXPECT_TRUE(std::all_of(first_eos, ids.end(), [](std::uint32_t id) { return id == 2u; })) << spec.text;
    }
  }
}

}  // namespace
}  // namespace corvane::engine

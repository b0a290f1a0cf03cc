// Constraints whose automata are large (many long value lists, one long value, a pattern with a
// length) through the engine's constraint processors over a real vocabulary: every text of
// their language can be generated, request after request from one constraint cache, and a
// request never fails part-way for lack of automaton states.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/constraint/constraint.h"
#include "package_dir.h"
#include "tokenizer/tokenizer.h"

namespace corvane::engine {
namespace {

// Qwen3's byte-level vocabulary: a text encodes to exactly its bytes.
const tokenizer::Tokenizer& qwen3() {
  static const auto tok = [] {
    auto t = tokenizer::Tokenizer::from_file(testing::real_tokenizer_path("qwen3"));
    if (!t) throw std::runtime_error(t.error().to_string());
    return std::move(*t);
  }();
  return tok;
}

constexpr std::uint32_t kEos = 151645;

std::expected<std::unique_ptr<LogitsProcessor>, common::Error> processor_from(ConstraintCache& cache,
                                                                            const ConstraintSpec& spec) {
  GenerateOptions options;
  options.constraint = spec;
  options.eos_token_id = kEos;
  return cache.make(options, qwen3());
}

// Feeds the tokens of `text` to a processor from `cache`, checking at every step that the
// row keeps the next token (and at the end the end of sequence) and that nothing failed.
void expect_generates(ConstraintCache& cache, const ConstraintSpec& spec, const std::string& text) {
  const auto& tok = qwen3();
  auto processor = processor_from(cache, spec);
  ASSERT_TRUE(processor) << processor.error().message();
  auto ids = tok.encode(text, false);
  ASSERT_TRUE(ids);
  ids->push_back(kEos);
  ProcessorContext context;
  std::vector<float> row(tok.vocab_size());
  for (std::size_t k = 0; k < ids->size(); ++k) {
    std::fill(row.begin(), row.end(), 0.0f);
    (*processor)->apply(row, context);
    ASSERT_EQ((*processor)->failure(), nullptr)
        << "step " << k << ": " << (*processor)->failure()->message() << "\n  in " << text.substr(0, 200);
    ASSERT_FALSE(std::isinf(row[(*ids)[k]])) << "step " << k << " refuses token " << (*ids)[k] << " of "
                                             << text.substr(0, 200);
    context.generated.push_back((*ids)[k]);
  }
}

// A request from `cache` that picks random allowed tokens (the end of sequence only when nothing
// else is allowed): the text it made, checked to fail at no step.
std::string sample(ConstraintCache& cache, const ConstraintSpec& spec, std::uint32_t seed) {
  const auto& tok = qwen3();
  auto processor = processor_from(cache, spec);
  EXPECT_TRUE(processor) << processor.error().message();
  if (!processor) return {};
  std::mt19937 rng(seed);
  ProcessorContext context;
  std::vector<float> row(tok.vocab_size());
  for (int step = 0; step < 2000; ++step) {
    std::fill(row.begin(), row.end(), 0.0f);
    (*processor)->apply(row, context);
    if ((*processor)->failure()) {
      ADD_FAILURE() << "step " << step << ": " << (*processor)->failure()->message();
      return {};
    }
    std::vector<std::uint32_t> allowed;
    for (std::uint32_t id = 0; id < row.size(); ++id)
      if (!std::isinf(row[id]) && id != kEos) allowed.push_back(id);
    if (allowed.empty()) {
      EXPECT_FALSE(std::isinf(row[kEos]));
      auto text = tok.decode(context.generated, true);
      return text ? *text : std::string();
    }
    context.generated.push_back(allowed[rng() % allowed.size()]);
  }
  ADD_FAILURE() << "no end in 2000 tokens";
  return {};
}

// The value `value` of property `property`: two words and the two numbers.
std::string enum_value(int property, int value) {
  const char* first[] = {"red", "green", "blue", "amber", "violet", "silver", "golden", "coral", "ivory", "olive"};
  const char* second[] = {"river", "stone", "falcon", "meadow", "harbor", "lantern", "orchard", "summit", "canyon",
                          "prairie", "glacier", "thicket", "estuary", "quarry", "tundra", "lagoon", "delta",
                          "plateau", "ravine", "savanna", "fjord", "marsh", "dune", "grove", "basin"};
  return fmt::format("\"{} {} {}{}\"", first[value % 10], second[value / 10], property, value);
}

// Lists of 250 values, in more properties than any fixed budget of lexer states holds.
TEST(ConstraintLanguages, ManyValueListsInOneSchema) {
  constexpr int kProperties = 48;
  std::string properties, required;
  for (int p = 0; p < kProperties; ++p) {
    std::string values;
    for (int v = 0; v < 250; ++v) values += (v ? "," : "") + enum_value(p, v);
    properties += fmt::format("{}\"field_{}\":{{\"enum\":[{}]}}", p ? "," : "", p, values);
    required += fmt::format("{}\"field_{}\"", p ? "," : "", p);
  }
  const auto spec = ConstraintSpec::json_schema(
      fmt::format(R"({{"type":"object","properties":{{{}}},"required":[{}],"additionalProperties":false}})",
                  properties, required));
  ConstraintCache cache;
  // Requests walk values spread over every list.
  for (int request = 0; request < 3; ++request) {
    std::string text = "{";
    for (int p = 0; p < kProperties; ++p)
      text += fmt::format("{}\"field_{}\":{}", p ? "," : "", p, enum_value(p, (request * 41 + p * 17) % 250));
    expect_generates(cache, spec, text + "}");
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Random requests meet many more states: each text is one of the language.
  for (std::uint32_t seed = 1; seed <= 2; ++seed) {
    const auto value = nlohmann::json::parse(sample(cache, spec, seed), nullptr, false);
    ASSERT_TRUE(value.is_object() && value.size() == kProperties) << value.dump();
    for (int p = 0; p < kProperties; ++p) {
      const std::string listed = value[fmt::format("field_{}", p)].dump();
      const auto v = std::stoi(listed.substr(listed.rfind(' ') + 1 + std::to_string(p).size()));
      EXPECT_EQ(listed, enum_value(p, v)) << p;
    }
  }
  EXPECT_EQ(cache.misses(), 1u);
}

// One value longer than any fixed budget of states: a const, a Lark literal.
TEST(ConstraintLanguages, OneLongValue) {
  const std::string x(21000, 'x');
  ConstraintCache cache;
  expect_generates(cache, ConstraintSpec::json_schema(fmt::format(R"({{"const":"{}"}})", x)), "\"" + x + "\"");
  expect_generates(cache, ConstraintSpec::lark(fmt::format("start: \"{}\"", x)), x);
}

// A string pattern with a maxLength: its automaton (the pattern's and the length's states
// together) is far larger than what any request meets, and grows as requests meet new lengths.
TEST(ConstraintLanguages, PatternWithAMaxLength) {
  const auto spec = ConstraintSpec::json_schema(
      R"({"type":"string","pattern":"^[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,253}\\.[A-Za-z]{2,63}$","maxLength":200})");
  ConstraintCache cache;
  const std::string local = "first.last+tag_%-0123456789.abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";  // 64
  for (int request = 0; request < 5; ++request) {
    std::string domain;
    for (int label = 0; domain.size() + 12 < 120 + static_cast<std::size_t>(request); ++label)
      domain += fmt::format("sub{}-{}.", label * 7 + request, std::string(static_cast<std::size_t>(label % 5), 'd'));
    const std::string tld = std::string(static_cast<std::size_t>(2 + request % 6), 'q');
    const std::string address = local.substr(0, static_cast<std::size_t>(20 + request * 4)) + "@" + domain + tld;
    ASSERT_LE(address.size(), 200u);
    expect_generates(cache, spec, "\"" + address + "\"");
    if (::testing::Test::HasFatalFailure()) return;
  }
  const std::regex reference("\"[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,253}\\.[A-Za-z]{2,63}\"");
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    const std::string text = sample(cache, spec, seed);
    EXPECT_TRUE(std::regex_match(text, reference)) << text;
    EXPECT_LE(text.size(), 202u);
  }
  EXPECT_EQ(cache.misses(), 1u);
}

}  // namespace
}  // namespace corvane::engine

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tokenizer/factories.h"

namespace corvane::tokenizer {
namespace {

using nlohmann::json;

struct Case {
  const char* name;
  const char* config;
  const char* inputs;
  const char* expected;  // the reference's ids for each input, given whole to the model (null:
                         // the reference fails on it)
};

// The ids of `text`, or nothing when the model fails on it.
std::optional<std::vector<TokenId>> tokenize(const Model& model, const std::string& text) {
  std::vector<TokenId> ids;
  std::string error;
  if (!text.empty() && !model.tokenize(text, ids, error)) return std::nullopt;
  return ids;
}

// The reference's ids for one input; nothing where it failed (null in the tables, an error
// object from reference_stages.js).
std::optional<std::vector<TokenId>> expected_ids(const json& answer) {
  if (!answer.is_array()) return std::nullopt;
  return answer.get<std::vector<TokenId>>();
}

void check_cases(StageResult<Model> (*make)(const json&), const Case* cases, std::size_t count) {
  for (std::size_t c = 0; c < count; ++c) {
    auto model = make(json::parse(cases[c].config));
    ASSERT_TRUE(model) << cases[c].name << ": " << model.error();
    const auto inputs = json::parse(cases[c].inputs).get<std::vector<std::string>>();
    const auto expected = json::parse(cases[c].expected);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(tokenize(**model, inputs[i]), expected_ids(expected[i]))
          << cases[c].name << ": " << inputs[i];
    }
  }
}

void check_errors(StageResult<Model> (*make)(const json&),
                  std::initializer_list<std::pair<const char*, const char*>> cases) {
  for (const auto& [config, message] : cases) {
    auto model = make(json::parse(config));
    ASSERT_FALSE(model) << config;
    EXPECT_NE(model.error().find(message), std::string::npos) << config << ": " << model.error();
  }
}

const Case kCases[] = {
    {"wordlevel",
     R"j({"type": "WordLevel", "vocab": {"[UNK]": 0, "a": 1, "ab": 3}, "unk_token": "[UNK]"})j",
     R"j(["a", "ab", "b", ""])j", R"j([[1], [3], [0], []])j"},
    {"wordlevel whose unk_token is not in the vocabulary",
     R"j({"type": "WordLevel", "vocab": {"a": 0, "ab": 3}, "unk_token": "[UNK]"})j",
     R"j(["a", "ab", "b", ""])j", R"j([[0], [3], null, []])j"},
};

TEST(WordLevel, MatchesReferenceOnCases) {
  check_cases(make_wordlevel_model, kCases, std::size(kCases));
}

TEST(WordLevel, LooksUpTokensAndIds) {
  auto model =
      make_wordlevel_model(json::parse(R"({"unk_token": "?", "vocab": {"?": 0, "a": 5}})"));
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ((*model)->token_to_id("a"), TokenId{5});
  EXPECT_EQ((*model)->id_to_token(5), "a");
  EXPECT_EQ((*model)->id_to_token(1), std::nullopt);
  EXPECT_EQ((*model)->vocab_size(), 6u);
}

TEST(WordLevel, RejectsBadConfigs) {
  check_errors(make_wordlevel_model,
               {
                   {R"({"vocab": {"a": 0}})", "missing \"unk_token\""},
                   {R"({"unk_token": "a"})", "missing \"vocab\""},
                   {R"({"unk_token": "a", "vocab": {"a": 4294967296}})", "the id of \"a\""},
               });
}

TEST(WordLevel, NamesTheWordAndTheMissingUnkToken) {
  auto model = make_wordlevel_model(json::parse(R"({"unk_token": "[UNK]", "vocab": {"a": 0}})"));
  ASSERT_TRUE(model) << model.error();
  std::vector<TokenId> ids = {7};
  std::string error;
  ASSERT_FALSE((*model)->tokenize("bc", ids, error));
  EXPECT_EQ(error,
            "WordLevel: the word \"bc\" is not in the vocabulary, and neither is the unk_token "
            "\"[UNK]\"");
  EXPECT_EQ(ids, std::vector<TokenId>{7});
}

}  // namespace
}  // namespace corvane::tokenizer

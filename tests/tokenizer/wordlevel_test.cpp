/*
 * Tests the WordLevel model from make_wordlevel_model in four ways: table cases run through
 * check_cases, direct token and id lookups, configs that must be refused, and the failure when
 * neither a word nor the unk_token is in the vocabulary. Each table case gives a config, input
 * words and the expected ids, where null stands where that failure is expected.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tokenizer/factories.h"
#include "tokenizer/model_checks.h"

namespace corvane::tokenizer {
namespace {

using nlohmann::json;

using namespace model_checks;

// A missing word maps to the unk_token's id, so "b" gives [0] in the first case. In the second
// case that token is absent, so "b" gives null instead. The empty word gives no ids in both.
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
  // Ids need not be dense: 1 lies in the gap below 5 and names no token.
  EXPECT_EQ((*model)->id_to_token(1), std::nullopt);
  // Six, not two: the size follows the highest id plus one (5 + 1), not the number of entries.
  EXPECT_EQ((*model)->vocab_size(), 6u);
}

TEST(WordLevel, RejectsBadConfigs) {
  // Each pair is a config and a fragment its error must contain; 4294967296 is one past the
  // largest 32-bit id.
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
  // Seeded with 7 so the last check can prove a failed tokenize leaves what was already in `ids`
  // untouched.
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

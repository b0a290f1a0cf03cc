/*
 * Tests the WordPiece model from make_wordpiece_model: table cases through check_cases, direct
 * lookups, refused configs, the error text when the unk_token is needed but absent, and random
 * texts from fixture files through check_random_texts. The table cases trace greedy matching: the
 * longest vocabulary entry at the start of the word, then the longest entry for the rest with the
 * continuing prefix added.
 */
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tokenizer/factories.h"
#include "tokenizer/model_checks.h"
#include "tokenizer/stage_reference.h"

namespace corvane::tokenizer {
namespace {

using nlohmann::json;

using namespace model_checks;

// "abc" takes "ab" (2), then "c" as "##c" (4). "abbbbb" has six characters, over the limit of 5,
// so it is [0], while "abbbb" gives [2, 3, 3, 3]. "bx" matches "b", but "##x" is missing, so the
// whole word becomes [0], not [7, 0]. "##b" as a word matches the entry "##b" itself. With an
// empty prefix, "a##b" gives "a" (1) and then "##b" looked up as written (3). The third case gives
// null wherever [UNK] is needed, yet [] for "".
const Case kCases[] = {
    {"wordpiece: longest entry first, then continuations; too long or uncovered words are unknown",
     R"j({"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 5, "vocab": {"[UNK]": 0, "a": 1, "ab": 2, "##b": 3, "##c": 4, "\u00e9": 5, "##\u00e9": 6, "b": 7, "##": 9}})j",
     R"j(["a", "ab", "abc", "abcb", "ac", "\u00e9", "a\u00e9", "abbbbb", "abbbb", "x", "b", "bx", "##b"])j",
     R"j([[1], [2], [2, 4], [2, 4, 3], [1, 4], [5], [1, 6], [0], [2, 3, 3, 3], [0], [7], [0], [3]])j"},
    {"wordpiece with an empty prefix",
     R"j({"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "", "max_input_chars_per_word": 100, "vocab": {"[UNK]": 0, "a": 1, "ab": 2, "##b": 3, "##c": 4, "\u00e9": 5, "##\u00e9": 6, "b": 7, "##": 9}})j",
     R"j(["abab", "a##b", "ba", "b##"])j", R"j([[2, 2], [1, 3], [7, 1], [7, 9]])j"},
    {"wordpiece whose unk_token is not in the vocabulary",
     R"j({"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 5, "vocab": {"a": 1, "ab": 2, "##b": 3, "##c": 4}})j",
     R"j(["ab", "abc", "ad", "abbbbb", "abbbb", "x", "##b", ""])j",
     R"j([[2], [2, 4], null, null, [2, 3, 3, 3], null, [3], []])j"},
};

TEST(WordPiece, MatchesReferenceOnCases) {
  check_cases(make_wordpiece_model, kCases, std::size(kCases));
}

TEST(WordPiece, LooksUpTokensAndIds) {
  auto model = make_wordpiece_model(json::parse(
      R"({"unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 9,
          "vocab": {"[UNK]": 0, "a": 1, "##b": 7}})"));
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ((*model)->token_to_id("##b"), TokenId{7});
  // "b" exists only with the prefix, as "##b".
  EXPECT_EQ((*model)->token_to_id("b"), std::nullopt);
  EXPECT_EQ((*model)->id_to_token(7), "##b");
  EXPECT_EQ((*model)->id_to_token(3), std::nullopt);
  // Eight: the highest id, 7, plus one.
  EXPECT_EQ((*model)->vocab_size(), 8u);
}

TEST(WordPiece, RejectsBadConfigs) {
  // Every one of the three required keys is named when missing, and a negative id is refused like
  // an out-of-range one.
  check_errors(
      make_wordpiece_model,
      {
          {R"({"unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 9})",
           "missing \"vocab\""},
          {R"({"unk_token": "[UNK]", "max_input_chars_per_word": 9, "vocab": {"[UNK]": 0}})",
           "missing \"continuing_subword_prefix\""},
          {R"({"unk_token": "[UNK]", "continuing_subword_prefix": "##", "vocab": {"[UNK]": 0}})",
           "missing \"max_input_chars_per_word\""},
          {R"({"unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 9,
           "vocab": {"[UNK]": -1}})",
           "the id of \"[UNK]\""},
      });
}

// The vocabulary holds "[UNK]", but the unk_token is "[X]", so the entry named "[UNK]" does not
// count.
TEST(WordPiece, NamesTheWordAndTheMissingUnkToken) {
  auto model = make_wordpiece_model(json::parse(
      R"({"unk_token": "[X]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 60,
          "vocab": {"[UNK]": 0, "a": 1}})"));
  ASSERT_TRUE(model) << model.error();
  std::vector<TokenId> ids = {7};
  // The covered start of the word is taken back; a long word is cut short in the message.
  std::string error;
  // The word is 51 characters, under the limit of 60: "a" matches, but no "##b" exists, so it
  // needs the unk_token. The message quotes "a" and 39 b's, 40 characters, then "...".
  ASSERT_FALSE((*model)->tokenize("a" + std::string(50, 'b'), ids, error));
  EXPECT_EQ(error, "WordPiece: the word \"a" + std::string(39, 'b') +
                       "\"... needs the unk_token \"[X]\", which is not in the vocabulary");
  // The id of the matched "a" must not be left appended.
  EXPECT_EQ(ids, std::vector<TokenId>{7});
}

TEST(WordPiece, MatchesReferenceOnRandomWords) {
  // Run twice, once for each fixture file.
  check_random_texts("wordpiece.json", false);
  // "[UNK]" is not in the vocabulary: the words it would stand for fail.
  check_random_texts("wordpiece_trained.json", false);
}

}  // namespace
}  // namespace corvane::tokenizer

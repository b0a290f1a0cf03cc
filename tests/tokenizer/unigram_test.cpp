/*
 * Tests the Unigram model against a reference implementation on a table of hand-built
 * vocabularies, then checks id lookups, config validation, the error for an uncovered character,
 * and randomized texts from stored tokenizer files. Each table row lists texts with their expected
 * ids, and null marks a text that must fail to tokenize.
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

// Worked scores from the first row: for "ab", a+b gives -1 + -2 = -3, which loses to ab at -2.5,
// so the result is [3]; "abc" has no piece for c, so it becomes [3, 0], and "ccc" joins into a
// single [0]. With byte fallback, c maps to <0x63> (id 4), but x has no byte piece and still gives
// unk. In the tie row, "aba" scores -3 both ways and gives [1, 4].
const Case kCases[] = {
    {"unigram: best total score; unknown runs join",
     R"j({"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0], ["a", -1], ["b", -2], ["ab", -2.5], ["<0x63>", -5], ["\u00e9", -1], ["<0xC3>", -6], ["<0xA9>", -6]], "byte_fallback": false})j",
     R"j(["a", "ab", "abc", "cab", "ccc", "x", "xx", "\u00e9", "<unk>x", "a<unk>"])j",
     R"j([[1], [3], [3, 0], [0, 3], [0], [0], [0], [5], [0], [1, 0]])j"},
    {"unigram with byte fallback",
     R"j({"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0], ["a", -1], ["b", -2], ["ab", -2.5], ["<0x63>", -5], ["\u00e9", -1], ["<0xC3>", -6], ["<0xA9>", -6]], "byte_fallback": true})j",
     R"j(["abc", "cc", "x", "\u00e9x", "<unk>x", "<unk>"])j",
     R"j([[3, 4], [4, 4], [0], [5, 0], [0], [0]])j"},
    {"unigram: ties keep the first path found",
     R"j({"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0], ["a", -1], ["b", -1], ["ab", -2], ["ba", -2]], "byte_fallback": false})j",
     R"j(["ab", "ba", "aba", "bab"])j", R"j([[3], [4], [1, 4], [2, 3]])j"},
    {"unigram: a piece listed twice counts under its last id; empty pieces never match",
     R"j({"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0], ["a", -1], ["a", -3], ["", 5], ["b", -2]], "byte_fallback": false})j",
     R"j(["a", "ab", "ba"])j", R"j([[2], [2, 4], [4, 2]])j"},
    {"unigram without an unknown piece: a character that is no piece alone fails, even where a "
     "longer piece or a byte piece would cover it",
     R"j({"type": "Unigram", "unk_id": null, "vocab": [["a", -1], ["b", -2], ["ab", -2.5], ["cd", -1], ["d", -1], ["<0x63>", -5]], "byte_fallback": true})j",
     R"j(["ab", "abd", "dab", "cd", "c", "x", ""])j",
     R"j([[2], [2, 4], [4, 2], null, null, null, []])j"},
};

TEST(Unigram, MatchesReferenceOnCases) {
  check_cases(make_unigram_model, kCases, std::size(kCases));
}

TEST(Unigram, LooksUpTokensAndIds) {
  // "a" appears at ids 1 and 2: token_to_id returns 2, id_to_token(1) still gives "a", and
  // vocab_size counts both, so id 4 is past the end.
  auto model = make_unigram_model(
      json::parse(R"({"unk_id": 0, "vocab": [["<unk>", 0], ["a", -1], ["a", -2], ["b", -3]]})"));
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ((*model)->token_to_id("a"), TokenId{2});
  EXPECT_EQ((*model)->id_to_token(1), "a");
  EXPECT_EQ((*model)->id_to_token(4), std::nullopt);
  EXPECT_EQ((*model)->vocab_size(), 4u);
}

// Each pair is a config and a substring that the returned error must contain.
TEST(Unigram, RejectsBadConfigs) {
  check_errors(
      make_unigram_model,
      {
          {R"({"unk_id": 0, "vocab": []})", "empty"},
          {R"({"unk_id": 2, "vocab": [["<unk>", 0], ["a", -1]]})", "unk_id 2"},
          {R"({"unk_id": 0, "vocab": [["<unk>", 0], ["a"]]})", "vocab[1]"},
          {R"({"unk_id": 0, "vocab": {"a": 1}})", "\"vocab\" must be a list"},
          {R"({"unk_id": 0, "vocab": [["<unk>", 0]], "byte_fallback": 1})", "byte_fallback"},
      });
}

// "a中文" could be covered by the pieces "a" and "中文", yet it fails because "中" is not a piece on
// its own, and the error names that first character with its code point.
TEST(Unigram, NamesTheCharacterWithoutAPiece) {
  // unk_id null and no unk_id at all mean the same.
  for (const char* config : {R"({"unk_id": null, "vocab": [["a", -1], ["\u4e2d\u6587", -1]]})",
                             R"({"vocab": [["a", -1], ["\u4e2d\u6587", -1]]})"}) {
    auto model = make_unigram_model(json::parse(config));
    ASSERT_TRUE(model) << model.error();
    // Seeding ids with 7 lets the later check prove that a failed tokenize leaves the output
    // vector untouched.
    std::vector<TokenId> ids = {7};
    std::string error;
    ASSERT_FALSE((*model)->tokenize("a\u4e2d\u6587", ids, error)) << config;
    EXPECT_EQ(error,
              "Unigram: the character \"\u4e2d\" (U+4E2D) is not a piece of the vocabulary, and "
              "there is no unknown piece (unk_id is null)");
    EXPECT_EQ(ids, std::vector<TokenId>{7});
  }
}

TEST(Unigram, MatchesReferenceOnRandomText) {
  check_random_texts("unigram.json", true);
  check_random_texts("unigram_byte_fallback.json", true);
  // unk_id null: the texts with a character outside the vocabulary fail.
  check_random_texts("unigram_trained.json", true);
}

}  // namespace
}  // namespace corvane::tokenizer

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tokenizer/factories.h"
#include "tokenizer/stage_reference.h"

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

// Random pieces of the license texts with characters from elsewhere mixed in, through the
// model of a file the reference built, against the reference's own model.
void check_random_texts(const std::string& file_name, bool whole_texts) {
  std::filesystem::path file;
  for (const auto& f : testing::reference_built_tokenizers())
    if (f.filename() == file_name) file = f;
  ASSERT_FALSE(file.empty()) << "the reference did not build " << file_name;
  const json model_config = json::parse(testing::read_file(file))["model"];
  std::string text;
  for (const auto& t : testing::load_corpus()) text += t.text;
  ASSERT_GT(text.size(), 10000u);
  const char* extra[] = {"\u00e9", "e\u0301", "\u4e2d", "\U0001F600", "\u200b", "<unk>",
                         "[UNK]",  "\u2581",  "\u00df", "\u0130",     "##",     "<0x41>"};
  std::mt19937 random(3);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  json inputs = json::array();
  while (inputs.size() < 1000) {
    std::size_t at = pick(text.size() - 64);
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    std::size_t end = at + 1 + pick(whole_texts ? 60 : 16);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    std::string s = text.substr(at, end - at);
    if (pick(2) == 0)
      s.insert(pick(s.size() + 1) == 0 ? 0 : s.size(), extra[pick(std::size(extra))]);
    if (!whole_texts) {
      // One word, as a pre-tokenizer would hand it over.
      const auto space = s.find_first_of(" \t\r\n");
      s = s.substr(0, space);
      if (s.empty()) continue;
    }
    inputs.push_back(s);
  }
  const json requests =
      json::array({{{"stage", "model"}, {"config", model_config}, {"inputs", inputs}}});
  std::string error;
  const json expected = testing::run_reference_stages(requests, error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_TRUE(expected[0].is_array()) << expected[0];
  auto model = make_model(model_config);
  ASSERT_TRUE(model) << model.error();
  int failures = 0;
  std::size_t reference_fails = 0;
  for (std::size_t i = 0; i < inputs.size() && failures < 5; ++i) {
    if (!expected[0][i].is_array()) ++reference_fails;
    const auto ours = tokenize(**model, inputs[i].get<std::string>());
    if (ours != expected_ids(expected[0][i])) {
      ++failures;
      ADD_FAILURE() << file_name << " on " << inputs[i].dump() << ": ours "
                    << (ours ? json(*ours).dump() : "an error") << ", reference "
                    << expected[0][i].dump();
    }
  }
  std::cout << file_name << ": the reference fails on " << reference_fails << " of "
            << inputs.size() << " texts\n";
}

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
  EXPECT_EQ((*model)->token_to_id("b"), std::nullopt);
  EXPECT_EQ((*model)->id_to_token(7), "##b");
  EXPECT_EQ((*model)->id_to_token(3), std::nullopt);
  EXPECT_EQ((*model)->vocab_size(), 8u);
}

TEST(WordPiece, RejectsBadConfigs) {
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

TEST(WordPiece, NamesTheWordAndTheMissingUnkToken) {
  auto model = make_wordpiece_model(json::parse(
      R"({"unk_token": "[X]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 60,
          "vocab": {"[UNK]": 0, "a": 1}})"));
  ASSERT_TRUE(model) << model.error();
  std::vector<TokenId> ids = {7};
  // The covered start of the word is taken back; a long word is cut short in the message.
  std::string error;
  ASSERT_FALSE((*model)->tokenize("a" + std::string(50, 'b'), ids, error));
  EXPECT_EQ(error, "WordPiece: the word \"a" + std::string(39, 'b') +
                       "\"... needs the unk_token \"[X]\", which is not in the vocabulary");
  EXPECT_EQ(ids, std::vector<TokenId>{7});
}

TEST(WordPiece, MatchesReferenceOnRandomWords) {
  check_random_texts("wordpiece.json", false);
  // "[UNK]" is not in the vocabulary: the words it would stand for fail.
  check_random_texts("wordpiece_trained.json", false);
}

}  // namespace
}  // namespace corvane::tokenizer

#pragma once

// Table and random-text checks of tokenizer models against the reference, shared by the model
// suites.

#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tokenizer/factories.h"
#include "tokenizer/stage_reference.h"

namespace corvane::tokenizer::model_checks {

using nlohmann::json;

struct Case {
  const char* name;
  const char* config;
  const char* inputs;
  const char* expected;  // the reference's ids for each input, given whole to the model (null:
                         // the reference fails on it)
};

// The ids of `text`, or nothing when the model fails on it.
inline std::optional<std::vector<TokenId>> tokenize(const Model& model, const std::string& text) {
  std::vector<TokenId> ids;
  std::string error;
  if (!text.empty() && !model.tokenize(text, ids, error)) return std::nullopt;
  return ids;
}

// The reference's ids for one input; nothing where it failed (null in the tables, an error
// object from reference_stages.js).
inline std::optional<std::vector<TokenId>> expected_ids(const json& answer) {
  if (!answer.is_array()) return std::nullopt;
  return answer.get<std::vector<TokenId>>();
}

inline void check_cases(StageResult<Model> (*make)(const json&), const Case* cases, std::size_t count) {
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

inline void check_errors(StageResult<Model> (*make)(const json&),
                  std::initializer_list<std::pair<const char*, const char*>> cases) {
  for (const auto& [config, message] : cases) {
    auto model = make(json::parse(config));
    ASSERT_FALSE(model) << config;
    EXPECT_NE(model.error().find(message), std::string::npos) << config << ": " << model.error();
  }
}

// Random pieces of the license texts with characters from elsewhere mixed in, through the
// model of a file the reference built, against the reference's own model.
inline void check_random_texts(const std::string& file_name, bool whole_texts) {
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

}  // namespace corvane::tokenizer::model_checks

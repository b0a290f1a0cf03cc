#pragma once

// Small tokenizers made in the tests: a WordLevel model over single characters with the stages
// a test gives, for suites that feed a pipeline stages made to misbehave.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/tokenizer.h"

namespace corvane::tokenizer::testing {

// A WordLevel tokenizer over single characters (and `extra_tokens`) with the given stages.
inline Tokenizer make_char_tokenizer(nlohmann::json stages,
                                     const std::vector<std::string>& extra_tokens = {}) {
  nlohmann::json vocab = {{"[UNK]", 0}};
  for (const char* c : {"a", "b", "c", "x", "y", "z", "X", " "}) vocab[c] = vocab.size();
  for (const auto& t : extra_tokens) vocab[t] = vocab.size();
  nlohmann::json doc = {{"version", "1.0"},        {"added_tokens", nlohmann::json::array()},
                        {"normalizer", nullptr},    {"pre_tokenizer", nullptr},
                        {"post_processor", nullptr}, {"decoder", nullptr},
                        {"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "[UNK]"}}}};
  doc.update(stages);
  auto t = Tokenizer::from_json(doc.dump());
  if (!t) throw std::runtime_error(t.error().message());
  return std::move(*t);
}

inline nlohmann::json split_stage(std::string_view pattern) {
  return {{"pre_tokenizer",
           {{"type", "Split"}, {"pattern", {{"Regex", pattern}}}, {"behavior", "Isolated"}, {"invert", false}}}};
}

inline std::vector<TokenId> ids_of_chars(const Tokenizer& t, std::string_view text) {
  std::vector<TokenId> ids;
  for (char c : text) ids.push_back(t.token_to_id(std::string(1, c)).value());
  return ids;
}

inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace corvane::tokenizer::testing

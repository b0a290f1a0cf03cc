/*
 * Builds the WordLevel model from its JSON config and formats the error for a word it cannot map.
 * The factory looks unk_token up once, so tokenize only checks whether that lookup found an id.
 */
#include "tokenizer/wordlevel.h"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tokenizer/json_fields.h"

namespace corvane::tokenizer {

// Used by tokenize when the word is not in the vocabulary and unk_id_ is empty.
std::string WordLevelModel::missing_unknown(std::string_view piece) const {
  return fmt::format(
      "WordLevel: the word {} is not in the vocabulary, and neither is the unk_token \"{}\"",
      quote_piece(piece), unk_token_);
}

StageResult<Model> make_wordlevel_model(const nlohmann::json& config) {
  namespace jf = json_fields;
  auto fail = [](const std::string& message) { return std::unexpected("WordLevel: " + message); };
  const nlohmann::json* vocab_json = jf::find(config, "vocab");
  if (vocab_json == nullptr) return fail("missing \"vocab\"");
  auto vocab = TokenVocab::from_json(*vocab_json);
  if (!vocab) return fail(vocab.error());
  auto unk = jf::get_string(config, "unk_token");
  if (!unk) return fail(unk.error());
  // An unk_token missing from the vocabulary fails only the encodes that need it.
  const auto unk_id = vocab->find(*unk);
  return std::make_unique<WordLevelModel>(std::move(*vocab), std::move(*unk), unk_id);
}

}  // namespace corvane::tokenizer

#include "tokenizer/wordlevel.h"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tokenizer/json_fields.h"

namespace corvane::tokenizer {

StageResult<Model> make_wordlevel_model(const nlohmann::json& config) {
  namespace jf = json_fields;
  auto fail = [](const std::string& message) { return std::unexpected("WordLevel: " + message); };
  const nlohmann::json* vocab_json = jf::find(config, "vocab");
  if (vocab_json == nullptr) return fail("missing \"vocab\"");
  auto vocab = TokenVocab::from_json(*vocab_json);
  if (!vocab) return fail(vocab.error());
  auto unk = jf::get_string(config, "unk_token");
  if (!unk) return fail(unk.error());
  // Every word outside the vocabulary becomes the unknown token, so it must exist.
  const auto unk_id = vocab->find(*unk);
  if (!unk_id) return fail(fmt::format("unk_token \"{}\" is not in the vocabulary", *unk));
  return std::make_unique<WordLevelModel>(std::move(*vocab), *unk_id);
}

}  // namespace corvane::tokenizer

/*
 * Builds the WordPiece model and splits a word greedily into its longest leading entry, then its
 * longest continuation entries. The constructor sorts the vocabulary into a trie of whole entries,
 * a trie of prefix-stripped continuations and an automaton over the continuations. tokenize counts
 * characters, takes the first entry from the word trie and hands the rest to through_entries; a
 * word it cannot cover becomes one unknown token.
 */
#include "tokenizer/wordpiece.h"

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tokenizer/json_fields.h"

namespace corvane::tokenizer {

WordPieceModel::WordPieceModel(TokenVocab vocab, std::string unk_token,
                               std::optional<TokenId> unk_id, std::string prefix,
                               std::size_t max_chars)
    : vocab_(std::move(vocab)),
      unk_token_(std::move(unk_token)),
      unk_id_(unk_id),
      max_chars_(max_chars) {
  std::vector<std::pair<std::string_view, std::uint32_t>> words;
  std::vector<std::pair<std::string_view, std::uint32_t>> continuations;
  for (const auto& [id, token] : vocab_.by_id()) {
    // Lookups go by text, so a token listed twice resolves as the vocabulary map does.
    const TokenId resolved = *vocab_.find(token);
    // Skips an id whose text resolves to another id, so each text enters the tries once.
    if (resolved != id) continue;
    if (!token.empty()) words.emplace_back(token, id);
    // With "##", "##ing" becomes "ing" while a bare "##" is no continuation; an empty prefix makes
    // every nonempty token one.
    if (token.size() > prefix.size() && token.starts_with(prefix)) {
      continuations.emplace_back(std::string_view(token).substr(prefix.size()), id);
    }
  }
  words_ = PrefixTrie(words);
  continuations_ = PrefixTrie(continuations);
  continuation_scan_ = KeyAutomaton(continuations);
}

bool WordPieceModel::push_unknown(std::string_view piece, std::vector<TokenId>& ids,
                                  std::string& error) const {
  if (!unk_id_) {
    error = fmt::format(
        "WordPiece: the word {} needs the unk_token \"{}\", which is not in the vocabulary",
        quote_piece(piece), unk_token_);
    return false;
  }
  ids.push_back(*unk_id_);
  return true;
}

bool WordPieceModel::tokenize(std::string_view piece, std::vector<TokenId>& ids,
                              std::string& error) const {
  std::size_t chars = 0;
  // Counts bytes that are not UTF-8 continuation bytes: "héllo" is 6 bytes, 5 characters.
  for (const char c : piece) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  if (chars > max_chars_) return push_unknown(piece, ids, error);
  // Where this word's ids begin, so a failed split can be dropped.
  const std::size_t mark = ids.size();
  // The longest entry at the start, then the longest continuation from the end of each: walked
  // in the tries until the walks have cost more than the budget; the rest from the automaton.
  auto take = [&](std::size_t, const auto& entries) {
    const auto [length, id] = entries.longest();
    if (length != 0) ids.push_back(id);
    return length;
  };
  if (piece.empty()) return true;
  std::size_t steps = 0;
  const std::size_t start = take(0, TrieEntries{words_, piece, steps});
  if (start == 0) return push_unknown(piece, ids, error);
  if (!through_entries(piece, start, steps, continuations_, continuation_scan_, take)) {
    // With "un" and "##aff" but nothing covering "able", "unaffable" yields one unknown id, not a
    // partial split.
    ids.resize(mark);
    return push_unknown(piece, ids, error);
  }
  return true;
}

StageResult<Model> make_wordpiece_model(const nlohmann::json& config) {
  namespace jf = json_fields;
  auto fail = [](const std::string& message) { return std::unexpected("WordPiece: " + message); };
  const nlohmann::json* vocab_json = jf::find(config, "vocab");
  if (vocab_json == nullptr) return fail("missing \"vocab\"");
  auto vocab = TokenVocab::from_json(*vocab_json);
  if (!vocab) return fail(vocab.error());
  auto unk = jf::get_string(config, "unk_token");
  if (!unk) return fail(unk.error());
  auto prefix = jf::get_string(config, "continuing_subword_prefix");
  if (!prefix) return fail(prefix.error());
  auto max_chars = jf::get_unsigned(config, "max_input_chars_per_word");
  if (!max_chars) return fail(max_chars.error());
  // An unk_token missing from the vocabulary fails only the encodes that need it.
  const auto unk_id = vocab->find(*unk);
  return std::make_unique<WordPieceModel>(std::move(*vocab), std::move(*unk), unk_id,
                                          std::move(*prefix),
                                          static_cast<std::size_t>(*max_chars));
}

}  // namespace corvane::tokenizer

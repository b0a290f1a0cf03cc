#pragma once

// The Unigram model: a word becomes the sequence of vocabulary pieces with the highest total
// score (Viterbi over every piece that starts at every character). A character no piece
// covers is unknown; runs of unknown characters become one unknown token, or their
// "<0xNN>" byte pieces with byte_fallback. Without an unknown piece (unk_id null, as
// the trainer writes it) a word with such a character cannot be tokenized at all.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/factories.h"
#include "tokenizer/flat_map.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/key_automaton.h"
#include "tokenizer/prefix_trie.h"

namespace corvane::tokenizer {

class UnigramModel final : public Model {
 public:
  struct Entry {
    std::string piece;
    double score;
  };
  UnigramModel(std::vector<Entry> vocab, std::optional<TokenId> unk_id, bool byte_fallback);

  bool tokenize(std::string_view piece, std::vector<TokenId>& ids,
                std::string& error) const override;
  std::optional<TokenId> token_to_id(std::string_view token) const override;
  std::optional<std::string> id_to_token(TokenId id) const override;
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  void push_unknown(std::string_view text, std::vector<TokenId>& ids) const;

  std::vector<Entry> vocab_;
  StringMap<TokenId> ids_;
  PrefixTrie trie_;       // the pieces, walked forward
  KeyAutomaton pieces_;   // the same, for the words whose walks cost too much
  std::optional<TokenId> unk_id_;
  bool byte_fallback_;
  double unk_score_;
  std::array<std::optional<TokenId>, 256> byte_ids_{};
};

}  // namespace corvane::tokenizer

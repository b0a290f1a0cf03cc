#pragma once

// The WordPiece model: a word becomes the longest vocabulary entry it starts with, then the
// longest continuation entry (the prefix, "##", plus text) for the rest, and so on; a word
// with a part no entry covers, or longer than max_input_chars_per_word, is the unknown token.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/factories.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/key_automaton.h"
#include "tokenizer/prefix_trie.h"
#include "tokenizer/token_vocab.h"

namespace corvane::tokenizer {

class WordPieceModel final : public Model {
 public:
  // `unk_id` is empty when the unk_token is not in the vocabulary.
  WordPieceModel(TokenVocab vocab, std::string unk_token, std::optional<TokenId> unk_id,
                 std::string prefix, std::size_t max_chars);

  bool tokenize(std::string_view piece, std::vector<TokenId>& ids,
                std::string& error) const override;
  std::optional<TokenId> token_to_id(std::string_view token) const override {
    return vocab_.find(token);
  }
  std::optional<std::string> id_to_token(TokenId id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.size_by_id(); }

 private:
  bool push_unknown(std::string_view piece, std::vector<TokenId>& ids, std::string& error) const;

  TokenVocab vocab_;
  std::string unk_token_;
  std::optional<TokenId> unk_id_;
  std::size_t max_chars_;
  PrefixTrie words_;                  // every entry
  PrefixTrie continuations_;          // entries that start with the prefix, without it
  KeyAutomaton continuation_scan_;    // the same, for the words whose walks cost too much
};

}  // namespace corvane::tokenizer

#pragma once

// The WordLevel model: a word is its vocabulary entry, or the unknown token.

#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/factories.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/token_vocab.h"

namespace corvane::tokenizer {

class WordLevelModel final : public Model {
 public:
  WordLevelModel(TokenVocab vocab, TokenId unk_id) : vocab_(std::move(vocab)), unk_id_(unk_id) {}

  void tokenize(std::string_view piece, std::vector<TokenId>& ids) const override {
    ids.push_back(vocab_.find(piece).value_or(unk_id_));
  }
  std::optional<TokenId> token_to_id(std::string_view token) const override {
    return vocab_.find(token);
  }
  std::optional<std::string> id_to_token(TokenId id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.size_by_id(); }

 private:
  TokenVocab vocab_;
  TokenId unk_id_;
};

}  // namespace corvane::tokenizer

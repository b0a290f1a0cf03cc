#pragma once

// The WordLevel model: a word is its vocabulary entry, or the unknown token.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/factories.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/token_vocab.h"

namespace corvane::tokenizer {

class WordLevelModel final : public Model {
 public:
  // `unk_id` is empty when the unk_token is not in the vocabulary.
  WordLevelModel(TokenVocab vocab, std::string unk_token, std::optional<TokenId> unk_id)
      : vocab_(std::move(vocab)), unk_token_(std::move(unk_token)), unk_id_(unk_id) {}

  bool tokenize(std::string_view piece, std::vector<TokenId>& ids,
                std::string& error) const override {
    if (const auto id = vocab_.find(piece)) {
      ids.push_back(*id);
    } else if (unk_id_) {
      ids.push_back(*unk_id_);
    } else {
      error = missing_unknown(piece);
      return false;
    }
    return true;
  }
  std::optional<TokenId> token_to_id(std::string_view token) const override {
    return vocab_.find(token);
  }
  std::optional<std::string> id_to_token(TokenId id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.size_by_id(); }

 private:
  std::string missing_unknown(std::string_view piece) const;

  TokenVocab vocab_;
  std::string unk_token_;
  std::optional<TokenId> unk_id_;
};

}  // namespace corvane::tokenizer

#pragma once

// The token environment: what each token id stands for as bytes of generated text, which ids
// are special (never part of grammar text), and the end-of-sequence id.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "grammar/grammar_error.h"

namespace corvane::tokenizer {
class Tokenizer;
}

namespace corvane::grammar {

using TokenId = std::uint32_t;

class TokenEnv {
 public:
  // Per-id raw bytes from the tokenizer (byte-level and byte-fallback tokens as their bytes).
  // Special added tokens, and ids the vocabulary lacks, take no grammar bytes.
  static TokenEnv from_tokenizer(const tokenizer::Tokenizer& tokenizer, std::size_t vocab_size,
                                 std::optional<TokenId> eos);
  // One text per id. An entry starting with the byte 0xFF is special (the end-of-sequence id's
  // entry is made so: 0xFF then "<eos>").
  static TokenEnv from_texts(std::span<const std::string> texts, std::optional<TokenId> eos);

  std::size_t vocab_size() const { return bytes_.size(); }
  std::optional<TokenId> eos() const { return eos_; }
  bool is_eos(TokenId id) const { return eos_ && *eos_ == id; }
  // Special ids (the end-of-sequence id included) never match grammar bytes.
  bool is_special(TokenId id) const { return id < special_.size() && special_[id] != 0; }
  // The id's bytes; empty for special ids and ids outside the vocabulary.
  std::string_view bytes(TokenId id) const {
    return id < bytes_.size() && !is_special(id) ? std::string_view(bytes_[id]) : std::string_view();
  }

 private:
  std::vector<std::string> bytes_;
  std::vector<std::uint8_t> special_;
  std::optional<TokenId> eos_;
};

}  // namespace corvane::grammar

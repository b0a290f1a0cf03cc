/*
 * Builds the token environment from a tokenizer or from plain texts. Both fill per-id bytes and a
 * per-id special flag, each sized to the vocabulary. Special ids keep empty bytes.
 */
#include "grammar/token_env.h"

#include "tokenizer/tokenizer.h"

namespace corvane::grammar {

TokenEnv TokenEnv::from_tokenizer(const tokenizer::Tokenizer& tokenizer, std::size_t vocab_size,
                                  std::optional<TokenId> eos) {
  TokenEnv env;
  env.bytes_.resize(vocab_size);
  env.special_.assign(vocab_size, 0);
  env.eos_ = eos;
  for (std::size_t i = 0; i < vocab_size; ++i) {
    const auto id = static_cast<TokenId>(i);
    auto bytes = tokenizer.token_bytes(id);
    // Ids without bytes, tokenizer-special ids and the end-of-sequence id all become special.
    // Their byte entry stays an empty string.
    if (!bytes || tokenizer.is_special(id) || env.is_eos(id)) {
      env.special_[i] = 1;
      continue;
    }
    env.bytes_[i] = std::move(*bytes);
  }
  return env;
}

TokenEnv TokenEnv::from_texts(std::span<const std::string> texts, std::optional<TokenId> eos) {
  TokenEnv env;
  env.bytes_.assign(texts.begin(), texts.end());
  env.special_.assign(texts.size(), 0);
  env.eos_ = eos;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The end-of-sequence entry is overwritten before the 0xFF test below, so that test marks it
    // special whatever its given text was.
    if (env.is_eos(static_cast<TokenId>(i))) env.bytes_[i] = "\xFF<eos>";
    if (!env.bytes_[i].empty() && static_cast<unsigned char>(env.bytes_[i][0]) == 0xFF) {
      env.special_[i] = 1;
    }
  }
  return env;
}

}  // namespace corvane::grammar

#pragma once

// What depends only on the token environment, built once and shared by every constraint over
// it: the vocabulary trie and the splits of the vocabulary that some masks walk apart. Each
// part is built on first use.

#include <cstdint>
#include <memory>
#include <vector>

#include "grammar/token_env.h"
#include "grammar/token_mask.h"
#include "grammar/token_trie.h"

namespace corvane::grammar {

class TokenIndex {
 public:
  explicit TokenIndex(std::shared_ptr<const TokenEnv> env) : env_(std::move(env)) {}

  const TokenEnv& env() const { return *env_; }
  const std::shared_ptr<const TokenEnv>& shared_env() const { return env_; }

  // Every token with grammar bytes.
  const TokenTrie& trie();

  // Plain tokens are whole UTF-8 characters, none of them a quote, a backslash or a control
  // one: inside a string they all stay in it, so masks take them as a block and walk the others.
  const TokenMask& plain_tokens();
  const TokenTrie& other_trie();  // every token with grammar bytes that is not plain

  // The plain tokens of up to kPlainChars characters and the longer ones as tries, and per
  // character count c the mask of the plain tokens of at most c characters.
  static constexpr int kPlainChars = 16;
  struct PlainByLength {
    TokenTrie shorter;
    TokenTrie longer;
    std::vector<TokenMask> up_to;  // kPlainChars + 1 entries
  };
  const PlainByLength& plain_by_length();

  std::size_t memory_bytes() const;

 private:
  std::shared_ptr<const TokenEnv> env_;
  std::unique_ptr<TokenTrie> trie_;
  std::vector<std::uint8_t> chars_;  // per id: its plain characters (capped), 0 when not plain
  std::unique_ptr<TokenMask> plain_;
  std::unique_ptr<TokenTrie> other_;
  std::unique_ptr<PlainByLength> by_length_;
  void classify();
};

}  // namespace corvane::grammar

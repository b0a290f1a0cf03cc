#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "grammar/matcher.h"
#include "grammar/regex.h"
#include "grammar/token_trie.h"

namespace corvane::grammar {

// The whole output must match a regular expression. Masks depend only on the DFA state, so
// each state's mask is computed once by a trie walk and kept.
class RegexMatcher final : public Matcher {
 public:
  static std::expected<std::unique_ptr<RegexMatcher>, GrammarError> create(
      std::string_view pattern, std::shared_ptr<const TokenEnv> env);

  std::expected<void, GrammarError> consume_token(TokenId id) override;
  std::expected<NextTokens, GrammarError> next_tokens() override;

  // The mask of `state`, computed on first use.
  const TokenMask& mask_of(Regex::State state);
  Regex& regex() { return regex_; }
  Regex::State state() const { return state_; }

 private:
  RegexMatcher(Regex regex, std::shared_ptr<const TokenEnv> env);

  Regex regex_;
  std::shared_ptr<const TokenEnv> env_;
  std::shared_ptr<const TokenTrie> trie_;
  Regex::State state_;
  bool ended_ = false;  // the end-of-sequence token was fed
  std::unordered_map<Regex::State, TokenMask> masks_;
  std::vector<Regex::State> scratch_;
};

}  // namespace corvane::grammar

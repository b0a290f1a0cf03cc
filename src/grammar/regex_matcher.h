#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "grammar/matcher.h"
#include "grammar/regex.h"
#include "grammar/token_trie.h"

namespace corvane::grammar {

// A compiled regular expression over a token index: its lazily built DFA, the vocabulary as a
// trie of byte-class strings (tokens the pattern cannot tell apart share a node), and each DFA
// state's mask, computed by one walk of that trie on first use.
class CompiledRegex final : public CompiledConstraint,
                            public std::enable_shared_from_this<CompiledRegex> {
 public:
  static std::expected<std::shared_ptr<CompiledRegex>, GrammarError> create(
      std::string_view pattern, std::shared_ptr<TokenIndex> index);

  std::expected<std::unique_ptr<Matcher>, GrammarError> matcher() override;
  std::size_t memory_bytes() const override;
  bool reusable() const override { return true; }

  // The mask of `state`, computed on first use; valid until the next call.
  const TokenMask& mask_of(Regex::State state);
  // A state at the start that `settle` keeps valid: matchers hold theirs through it.
  std::shared_ptr<Regex::State> anchor();
  // Where no state but the anchored ones is held: resets the automaton's cache once it is
  // full, and the masks keyed by its states.
  void settle();
  // How often `settle` reset the caches.
  std::size_t resets() const { return resets_; }
  Regex& regex() { return regex_; }
  const TokenEnv& env() const { return index_->env(); }

 private:
  CompiledRegex(Regex regex, std::shared_ptr<TokenIndex> index);

  Regex regex_;
  std::shared_ptr<TokenIndex> index_;
  TokenTrie class_trie_;
  std::unordered_map<Regex::State, TokenMask> masks_;
  std::vector<Regex::State> scratch_;
  HeldPositions<Regex::State> anchors_;
  std::size_t resets_ = 0;
};

// The whole output must match a regular expression. Masks depend only on the DFA state.
class RegexMatcher final : public Matcher {
 public:
  // Over an index of its own.
  static std::expected<std::unique_ptr<RegexMatcher>, GrammarError> create(
      std::string_view pattern, std::shared_ptr<const TokenEnv> env);
  explicit RegexMatcher(std::shared_ptr<CompiledRegex> compiled);

  std::expected<void, GrammarError> consume_token(TokenId id) override;
  std::expected<NextTokens, GrammarError> next_tokens() override;

  const TokenMask& mask_of(Regex::State state) { return compiled_->mask_of(state); }
  Regex& regex() { return compiled_->regex(); }
  Regex::State state() const { return *state_; }

 private:
  std::shared_ptr<CompiledRegex> compiled_;
  std::shared_ptr<Regex::State> state_;
  bool ended_ = false;  // the end-of-sequence token was fed
};

}  // namespace corvane::grammar

#pragma once

// The output must be a sentence of a Lark grammar. A lexer of terminal automata splits the
// bytes into lexemes by longest match, among the terminals the parser can take next (and the
// %ignore ones); the Earley parser takes each lexeme as the set of its terminals of the
// highest priority. Masks walk the vocabulary trie with (parser state, lexer state) pairs:
// inside a lexeme a step is one cached automaton transition, at a lexeme boundary the parser
// scans (memoized per state and terminal set).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "grammar/earley_parser.h"
#include "grammar/lark_grammar.h"
#include "grammar/matcher.h"
#include "grammar/regex.h"
#include "grammar/token_trie.h"

namespace corvane::grammar {

// Lexer states over all terminals: the live (terminal, automaton state) pairs of the current
// lexeme, interned, with their byte transitions computed on first use.
class LarkLexer {
 public:
  using State = std::int32_t;
  static constexpr State kDead = -1;
  static constexpr std::int32_t kCannotEnd = -1;
  static constexpr std::int32_t kIgnored = -2;
  static constexpr std::size_t kMaxStates = 20'000;

  static std::expected<LarkLexer, GrammarError> create(const LarkGrammar& grammar);

  // The state before the first byte of a lexeme that may be any of `terminals` or an ignored one.
  State initial(const std::vector<int>& terminals);
  State step(State state, std::uint8_t byte) {
    if (state < 0) return kDead;
    const State cached = trans_[static_cast<std::size_t>(state) * 256 + byte];
    return cached != kUnknown ? cached : compute(state, byte);
  }
  bool fresh(State state) const { return states_[state].fresh; }
  // How the lexeme read so far ends: the id of its terminal set for the parser, kIgnored, or
  // kCannotEnd.
  std::int32_t end_of(State state);
  const std::vector<int>& terminal_set(std::int32_t id) const { return terminal_sets_[id]; }
  bool exhausted() const;

 private:
  struct LexState {
    bool fresh = false;
    std::vector<std::pair<std::int32_t, Regex::State>> live;
    std::int32_t end = -3;  // not computed yet
  };
  static constexpr State kUnknown = -2;
  State intern(LexState state);
  State compute(State state, std::uint8_t byte);

  std::vector<Regex> regexes_;
  std::vector<int> priority_;
  std::vector<char> ignore_;
  std::vector<int> ignored_;
  std::vector<LexState> states_;
  std::vector<State> trans_;  // 256 per state, kUnknown until computed
  std::unordered_map<std::string, State> index_;
  std::vector<std::vector<int>> terminal_sets_;
  std::unordered_map<std::string, std::int32_t> terminal_set_index_;
  bool too_many_states_ = false;
};

class LarkMatcher final : public Matcher {
 public:
  static std::expected<std::unique_ptr<LarkMatcher>, GrammarError> create(
      std::string_view grammar, std::shared_ptr<const TokenEnv> env);
  // A grammar built by another compiler (pruned, no terminal matching the empty text).
  static std::expected<std::unique_ptr<LarkMatcher>, GrammarError> create(
      LarkGrammar grammar, std::shared_ptr<const TokenEnv> env);

  std::expected<void, GrammarError> consume_token(TokenId id) override;
  std::expected<NextTokens, GrammarError> next_tokens() override;

  // Whether `id` may come next, decided by feeding its bytes alone (no trie, no cache).
  bool allows(TokenId id);
  const LarkGrammar& grammar() const { return grammar_; }

 private:
  struct Position {
    EarleyParser::SetId set;
    LarkLexer::State lex;
  };
  LarkMatcher(LarkGrammar grammar, LarkLexer lexer, std::shared_ptr<const TokenEnv> env);
  std::expected<void, GrammarError> start();
  bool step(Position& p, std::uint8_t byte);
  bool can_end(Position p);
  LarkLexer::State initial_lex(EarleyParser::SetId set);
  std::optional<GrammarError> take_failure();
  LarkLexer::State after_plain_char(LarkLexer::State s);
  LarkLexer::State through(LarkLexer::State y, int bytes, std::uint8_t lo, std::uint8_t hi,
                           std::unordered_map<std::uint64_t, LarkLexer::State>& memo);
  int plain_chain(LarkLexer::State s);
  void walk(const TokenTrie& trie, TokenMask& mask);

  LarkGrammar grammar_;
  EarleyParser parser_;
  LarkLexer lexer_;
  std::shared_ptr<const TokenEnv> env_;
  // Plain tokens are whole UTF-8 characters, none of them a quote, a backslash or a control one.
  // Where every plain character leads from a lexer state to one same state (inside strings),
  // the plain tokens of up to L characters all stay in the lexeme: they are allowed as a block
  // and only the other tokens are walked.
  static constexpr int kPlainChars = 16;
  std::shared_ptr<const TokenTrie> plain_trie_;   // plain tokens of up to kPlainChars characters
  std::shared_ptr<const TokenTrie> longer_trie_;  // plain tokens of more characters
  std::shared_ptr<const TokenTrie> other_trie_;   // the rest
  std::vector<TokenMask> plain_up_to_;             // [c]: the plain tokens of up to c characters
  TokenMask all_plain_;
  std::unordered_map<LarkLexer::State, LarkLexer::State> after_plain_;
  Position position_{};
  bool ended_ = false;
  std::optional<GrammarError> failure_;  // a work bound hit inside a step
  std::vector<LarkLexer::State> initial_lex_;  // per parser set; -2: not computed
  std::unordered_map<std::uint64_t, TokenMask> masks_;
  std::vector<Position> scratch_;
};

}  // namespace corvane::grammar

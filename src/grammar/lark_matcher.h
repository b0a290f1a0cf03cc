#pragma once

// The output must be a sentence of a Lark grammar. A lexer of terminal automata splits the
// bytes into lexemes by longest match, among the terminals the parser can take next (and the
// %ignore ones): a lexeme is the longest prefix of the text left that a terminal matches, so a
// lexeme that reads on past a match and then dies falls back to that match. The Earley parser
// takes each lexeme as the set of its terminals of the highest priority. Masks walk the
// vocabulary trie with (parser state, lexer state, fallback) positions: inside a lexeme a step
// is one cached automaton transition, at a lexeme boundary the parser scans (memoized per state
// and terminal set).

#include <array>
#include <limits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/budget.h"
#include "grammar/earley_parser.h"
#include "grammar/lark_grammar.h"
#include "grammar/matcher.h"
#include "grammar/regex.h"
#include "grammar/token_trie.h"

namespace corvane::grammar {

// Lexer states over all terminals: the live (terminal, automaton state) pairs of the current
// lexeme, interned, with their byte transitions computed on first use. Like the terminals'
// automata, the states are a cache of bounded size: once `full()`, the owner `reset`s it
// keeping the states it still holds.
class LarkLexer {
 public:
  using State = std::int32_t;
  static constexpr State kDead = -1;
  static constexpr std::int32_t kCannotEnd = -1;
  static constexpr std::int32_t kIgnored = -2;
  // The cache's size: a floor, grown by the terminals' automata (a long list of words has a
  // state per trie node, and a schema many such lists), up to a ceiling on its memory.
  static constexpr std::size_t kMaxStates = 20'000;
  static constexpr std::size_t kMaxCacheBytes = std::size_t{64} << 20;

  // `what` names the grammar in errors ("Lark grammar", "JSON schema").
  static std::expected<LarkLexer, GrammarError> create(const LarkGrammar& grammar,
                                                       std::string_view what = "Lark grammar");

  // The state before the first byte of a lexeme that may be any of `terminals` or an ignored one.
  State initial(const std::vector<int>& terminals);
  State step(State state, std::uint8_t byte) { return step_class(state, classes_[byte]); }
  // Bytes of one class lead every state to the same next state (the classes refine every
  // terminal's), so transitions are kept, and loops over all bytes can go, by class.
  State step_class(State state, std::uint8_t byte_class) {
    if (state < 0) return kDead;
    const State cached = trans_[static_cast<std::size_t>(state) * class_count_ + byte_class];
    if (cached >= 0) return cached;
    if (cached < kUnknown) return cached & ~kLeavesMark;
    return cached == kDead ? kDead : compute(state, byte_class);
  }
  // A walk's step inside a lexeme, one load: the next state where the step needs nothing more
  // (it stays in or reaches a match, or matched nothing before, or leaves a match whose fallback
  // can never be taken), or a negative value where the full step must be taken.
  State step_inside(State state, std::uint8_t byte) const {
    return trans_[static_cast<std::size_t>(state) * class_count_ + classes_[byte]];
  }
  // Marks the known step from `state` by `byte_class`, which leaves a match for no match, as
  // needing no fallback, so step_inside takes it.
  void mark_quiet(State state, std::uint8_t byte_class) {
    State& cached = trans_[static_cast<std::size_t>(state) * class_count_ + byte_class];
    if (cached < kUnknown) cached &= ~kLeavesMark;
  }
  std::size_t class_count() const { return class_count_; }
  std::uint8_t class_of(std::uint8_t byte) const { return classes_[byte]; }
  std::uint8_t class_byte(std::uint8_t byte_class) const { return class_byte_[byte_class]; }
  std::size_t state_budget() const { return max_states_; }
  bool fresh(State state) const { return states_[state].fresh; }
  // Whether the lexeme read so far matches a terminal (so a longer one that dies falls back to it).
  bool ends(State state) const { return ends_[static_cast<std::size_t>(state)] != 0; }
  // How the lexeme read so far ends: the id of its terminal set for the parser, kIgnored, or
  // kCannotEnd.
  std::int32_t end_of(State state);
  const std::vector<int>& terminal_set(std::int32_t id) const { return terminal_sets_[id]; }
  // The (terminal, automaton state) pairs still alive in the lexeme; terminal -1 marks a lexeme
  // start that takes nothing.
  const std::vector<std::pair<std::int32_t, Regex::State>>& alive(State state) const { return states_[state].live; }
  bool ignored(int terminal) const { return ignore_[terminal] != 0; }
  bool accepts(int terminal, Regex::State state) const { return regexes_[terminal].accepting(state); }
  int priority(int terminal) const { return priority_[terminal]; }
  std::size_t terminal_count() const { return regexes_.size(); }
  // The cache (the lexer's states or a terminal's automaton) has outgrown its size.
  bool full() const;
  // A terminal whose automaton could not settle a step since the last call (the transition
  // was left out, so that answer is not kept), or -1; it clears the mark.
  int take_unsettled();
  const std::string& name(int terminal) const { return names_[terminal]; }
  bool unsettled() const { return unsettled_ >= 0; }
  // Drops every state but those `keep` points at, which it updates to their new ids; the ids
  // of all others are void (terminal set ids stay). `then` runs with the new ids in place; if
  // it throws, the lexer and the ids go back to what they were.
  void reset(const std::vector<State*>& keep, const std::function<void()>& then = {});
  std::size_t memory_bytes() const;

 private:
  std::size_t automaton_states() const;
  struct LexState {
    bool fresh = false;
    std::vector<std::pair<std::int32_t, Regex::State>> live;
    std::int32_t end = -3;  // not computed yet
  };
  static constexpr State kUnknown = -2;
  // On a transition from a state that matches to one that does not: a fallback may be needed.
  static constexpr State kLeavesMark = std::numeric_limits<State>::min();
  State intern(LexState state);
  State compute(State state, std::uint8_t byte_class);

  std::vector<Regex> regexes_;
  std::vector<int> priority_;
  std::vector<std::string> names_;  // the terminals' names, for errors
  std::vector<char> ignore_;
  std::vector<int> ignored_;
  std::vector<LexState> states_;
  std::vector<State> trans_;  // class_count_ per state, kUnknown until computed
  std::vector<char> ends_;    // per state, apart for the steps inside a lexeme that test it
  std::array<std::uint8_t, 256> classes_{};
  std::vector<std::uint8_t> class_byte_;  // per class: one of its bytes
  std::size_t class_count_ = 1;
  std::size_t max_states_ = kMaxStates;
  std::unordered_map<std::string, State> index_;
  std::vector<std::vector<int>> terminal_sets_;
  std::unordered_map<std::string, std::int32_t> terminal_set_index_;
  int unsettled_ = -1;
};

// A Lark grammar (or one compiled from a JSON schema) over a token index: its lexer, Earley
// parser and the masks of the (parser set, lexer state) pairs met so far, shared by the matchers
// of every request with that grammar.
class CompiledLark final : public CompiledConstraint,
                           public std::enable_shared_from_this<CompiledLark> {
 public:
  // How masks tell whether text can still be completed. Decided: exactly, settled when the
  // grammar is compiled (a grammar for which that is out of reach is refused). LookAhead: a
  // necessary condition looking kLookahead lexemes ahead, bounded in work (past the bound the
  // answer is yes), for grammars built by other compilers (JSON schemas), whose lexemes are
  // JSON's and too many to decide.
  enum class Liveness { Decided, LookAhead };
  // `what` names the grammar in errors: "Lark grammar" or "JSON schema".
  static std::expected<std::shared_ptr<CompiledLark>, GrammarError> create(
      LarkGrammar grammar, std::shared_ptr<TokenIndex> index, std::string what = "Lark grammar",
      Liveness liveness = Liveness::Decided);

  std::expected<std::unique_ptr<Matcher>, GrammarError> matcher() override;
  std::size_t memory_bytes() const override;
  bool reusable() const override;

  static constexpr std::int32_t kNoFallback = -1;
  // `fallback`: where the text would be had the lexeme in progress ended at its last match, the
  // bytes since lexed anew (an id in the fallback table). Only a lexeme that has read past a
  // match and does not match now has one.
  struct Position {
    EarleyParser::SetId set;
    LarkLexer::State lex;
    std::int32_t fallback = kNoFallback;
    bool operator==(const Position&) const = default;
  };
  Position start() const { return start_; }
  // A position at the start that `settle` keeps valid: matchers hold theirs through it.
  std::shared_ptr<Position> anchor();
  // Where no position but the anchored ones is held (between two calls of a matcher): resets
  // the lexer's cache once it is full, and everything keyed by its states.
  void settle();
  // How often `settle` reset the caches.
  std::size_t resets() const { return resets_; }
  // The levels of fallback chains stepped so far (a step of a chain walks down to the first
  // level whose step is known or does not need the one below).
  std::size_t chain_steps() const { return chain_steps_; }
  // The steps walks took past the one load inside a lexeme.
  std::size_t walk_steps() const { return walk_steps_; }
  // The trie nodes stepped to find the tokens that take a fallback (the nodes looked at to list
  // where a lexeme dies included).
  std::size_t past_fallback_steps() const { return past_fallback_steps_; }
  // Of those, the nodes looked at to list where a lexeme dies.
  std::size_t listing_steps() const { return listing_steps_; }
  // The work the parser-context check of fallbacks took so far.
  std::uint64_t context_work() const { return context_work_.used(); }
  // Advances `p` by one byte; false when the byte cannot follow (or a work bound was hit).
  bool step(Position& p, std::uint8_t byte);
  bool can_end(Position p);
  // Whether some text completes a sentence from `p`. Decided exactly: when the grammar was
  // compiled, either every position its lexer can reach was shown to have a completion, or all
  // its positions were explored and each one's answer recorded (a grammar too large for both is
  // refused).
  bool live(Position p);
  static constexpr int kLookahead = 3;
  // The look-ahead's work bound is per mask: each mask computation (or direct check) starts afresh.
  void reset_live_work() { live_work_ = 0; }
  struct Answer {
    const TokenMask* allowed = nullptr;  // null: stop (nothing but the end may follow)
  };
  // The tokens allowed at `p`; the mask stays valid until the next call.
  std::expected<Answer, GrammarError> next_tokens(Position p);
  // The failure of a work bound hit since the last call, which it clears.
  std::optional<GrammarError> take_failure();

  const LarkGrammar& grammar() const { return grammar_; }
  const TokenEnv& env() const { return index_->env(); }
  const std::string& what() const { return what_; }

 private:
  CompiledLark(LarkGrammar grammar, LarkLexer lexer, std::shared_ptr<TokenIndex> index, std::string what);
  LarkLexer::State initial_lex(EarleyParser::SetId set);
  LarkLexer::State initial_lex_of(const std::vector<int>& expected);
  LarkLexer::State after_plain_char(LarkLexer::State s);
  LarkLexer::State through(LarkLexer::State y, int bytes, std::uint8_t lo, std::uint8_t hi,
                           std::unordered_map<std::uint64_t, LarkLexer::State>& memo);
  int plain_chain(LarkLexer::State s);
  void walk(const TokenTrie& trie, Position from, TokenMask& mask);
  std::expected<Answer, GrammarError> mask_past_fallback(Position p);
  void add_past_fallback(Position from, TokenMask& mask);
  using DyingLists = std::array<std::vector<std::uint32_t>, 3>;
  const DyingLists* dying_at(LarkLexer::State lex, const std::array<const TokenTrie*, 3>& tries, std::size_t depth);
  bool step_past_fallback(Position& p, std::uint8_t byte, std::size_t d);
  bool starts_lexeme(std::uint8_t byte_class);
  bool plain_chain_live(Position p, int chain);
  // A failure is pending: a work bound hit, or a step the lexer could not settle.
  bool failed() {
    if (lexer_.unsettled()) note_unsettled();
    return failure_.has_value();
  }
  void note_unsettled();
  bool boundary(Position& p, std::uint8_t byte);
  bool needs_fallback(LarkLexer::State from, std::uint8_t byte_class);
  bool fallback_in_context(EarleyParser::SetId set, LarkLexer::State from, std::uint8_t byte_class);
  LarkLexer::State after_lexeme(LarkLexer::State s);
  void advance_lexemes(std::vector<LarkLexer::State>& lexemes, std::uint8_t byte_class);
  void follow_terminals();
  std::int32_t fallback_after(std::int32_t fallback, std::uint8_t byte);
  std::int32_t intern_fallback(const Position& p);
  std::int32_t without_state(std::int32_t fallback, LarkLexer::State lex);
  bool fallbacks_full() const;
  bool lexeme_ends_text(Position p);
  struct PositionHash {
    std::size_t operator()(const Position& p) const {
      return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.set)) << 32) |
                                        static_cast<std::uint32_t>(p.lex)) ^
             (static_cast<std::size_t>(static_cast<std::uint32_t>(p.fallback)) * 0x9E3779B97F4A7C15ull);
    }
  };
  // Liveness, decided once (lark_liveness.cpp).
  std::expected<void, GrammarError> decide_liveness();
  std::expected<bool, GrammarError> every_position_live(std::string& why, bool& undecided);
  std::expected<bool, GrammarError> explore_positions();
  bool live_at(Position p, int lexemes);
  bool main_live_at(EarleyParser::SetId set, LarkLexer::State lex, int lexemes);
  bool lexeme_can_end(EarleyParser::SetId set, LarkLexer::State lex, int lexemes);
  static constexpr std::size_t kMaxLiveWork = 4096;  // lexer states visited per mask
  static constexpr std::size_t kMaxFallbackCheck = 4096;  // states visited per needs_fallback
  // Per fallback_in_context: states visited, and items its sketch of the parser looks at; and
  // the work of all of them, in proportion to the grammar (past it they keep every fallback
  // follow sets keep, as before).
  static constexpr std::size_t kMaxContextCheck = 1024;
  static constexpr std::size_t kMaxContextItems = 16 * kMaxContextCheck;
  static constexpr std::size_t kMinContextWork = std::size_t{1} << 17;
  static constexpr std::size_t kContextWorkPerSymbol = 1024;

  std::string what_;
  LarkGrammar grammar_;
  EarleyParser parser_;
  LarkLexer lexer_;
  std::shared_ptr<TokenIndex> index_;
  // Where every plain character leads from a lexer state to one same state (inside strings),
  // the plain tokens of up to L characters all stay in the lexeme: they are allowed as a block
  // and only the other tokens are walked.
  std::unordered_map<LarkLexer::State, LarkLexer::State> after_plain_;
  Position start_{};
  std::optional<GrammarError> failure_;  // a work bound hit inside a step
  std::vector<LarkLexer::State> initial_lex_;  // per parser set; -2: not computed
  struct TerminalsHash {
    std::size_t operator()(const std::vector<int>& v) const {
      std::size_t h = v.size();
      for (const int t : v) h = (h ^ static_cast<std::size_t>(t)) * 0x100000001B3ull;
      return h;
    }
  };
  // The same, by the terminals a set expects (reset with the lexer).
  std::unordered_map<std::vector<int>, LarkLexer::State, TerminalsHash> initial_by_expected_;
  std::unordered_map<Position, TokenMask, PositionHash> masks_;
  // The fallback table: positions by id, their ids, and their steps by (id, byte class). A
  // cache like the lexer's, reset with it, keeping what held positions lead to.
  std::vector<Position> fallbacks_;
  std::unordered_map<Position, std::int32_t, PositionHash> fallback_index_;
  std::unordered_map<std::uint64_t, std::int32_t> fallback_steps_;
  // Per fallback whether the text can end there (-1: not known yet), so that a long chain is
  // walked down once.
  std::vector<std::int8_t> fallback_ends_;
  std::vector<std::int32_t> chain_scratch_;
  std::vector<std::int32_t> above_;  // the levels above the one without_state drops
  // The fallbacks the last reset kept for held positions: room is made for them and their steps
  // on top of the budget.
  std::size_t fallbacks_held_ = 0;
  bool decided_ = false;
  bool all_live_ = false;
  // Otherwise the answer of every position.
  std::unordered_map<Position, bool, PositionHash> live_table_;
  // The look-ahead's answers for a lexeme in progress (its fallback apart), per lexemes looked
  // ahead less one, per (parser set, lexer state).
  std::array<std::unordered_map<std::uint64_t, bool>, kLookahead> live_;
  std::size_t live_work_ = 0;
  std::vector<Position> scratch_;
  // A walk from a position with a fallback: the position after a first byte, per byte class
  // (lex -3: not stepped yet, kDead: the byte is refused).
  static constexpr Position kNotStepped{EarleyParser::kNoSet, -3, kNoFallback};
  std::vector<Position> first_steps_;
  // The mask of the last position with a fallback asked (where every position has a
  // completion), and whether it stops.
  Position fallback_mask_at_ = kNotStepped;
  TokenMask fallback_mask_;
  bool fallback_mask_stops_ = false;
  // A walk past a fallback: positions whose fallback is the start's stepped along the bytes of
  // the path (not computed until the lexeme dies), those bytes and those fallbacks per depth.
  static constexpr std::int32_t kLazyFallback = -2;
  std::vector<std::uint8_t> path_;
  std::vector<std::int32_t> lazy_fallbacks_;
  std::size_t lazy_known_ = 1;  // the depths whose entry in lazy_fallbacks_ is up to date
  // Per trie of the index and byte class, the root's children under bytes of that class.
  std::vector<std::vector<std::uint32_t>> roots_by_class_;
  // Per lexer state of a lexeme with a fallback (reset with the lexer): per trie of the index,
  // the nodes a walk past the fallback visits under first bytes that keep the lexeme going
  // (TokenTrie::pick).
  std::unordered_map<LarkLexer::State, DyingLists> dying_;
  // The bytes they hold: per state its entry of the map, and their lists' capacity.
  static constexpr std::size_t kDyingStateBytes = sizeof(std::pair<const LarkLexer::State, DyingLists>) + 32;
  std::size_t dying_bytes_ = 0;  // the lists' capacity
  std::vector<std::int8_t> starts_lexeme_;  // per byte class: 1, 0, or -1 (not known yet)
  // Whether leaving a match needs a fallback, by (lexer state, byte class), and what it is
  // decided from: per terminal the terminals that may follow it and whether it may end a
  // sentence, and per lexer state the start of any lexeme that may follow it (reset with the
  // lexer).
  std::unordered_map<std::uint64_t, bool> needs_fallback_;
  // Where it is needed there, whether it is in the parser's real context, by (parser set, lexer
  // state, byte class).
  struct ContextKey {
    EarleyParser::SetId set;
    LarkLexer::State from;
    std::uint8_t byte_class;
    bool operator==(const ContextKey&) const = default;
  };
  struct ContextKeyHash {
    std::size_t operator()(const ContextKey& k) const {
      return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.set)) << 32) |
                                        static_cast<std::uint32_t>(k.from)) ^
             (static_cast<std::size_t>(k.byte_class) * 0x9E3779B97F4A7C15ull);
    }
  };
  std::unordered_map<ContextKey, bool, ContextKeyHash> fallback_in_context_;
  common::Budget context_work_{0};
  std::unordered_map<LarkLexer::State, LarkLexer::State> after_lexeme_;
  std::vector<std::vector<int>> follow_;
  std::vector<char> ends_sentence_;
  std::vector<int> unignored_;
  HeldPositions<Position> anchors_;
  std::size_t resets_ = 0;
  std::size_t chain_steps_ = 0;
  std::size_t walk_steps_ = 0;
  std::size_t past_fallback_steps_ = 0;
  std::size_t listing_steps_ = 0;
};

// The output must be a sentence of the grammar: a position in it, over a compiled grammar.
class LarkMatcher final : public Matcher {
 public:
  // Over an index of their own.
  static std::expected<std::unique_ptr<LarkMatcher>, GrammarError> create(
      std::string_view grammar, std::shared_ptr<const TokenEnv> env);
  // A grammar built by another compiler (pruned, no terminal matching the empty text).
  static std::expected<std::unique_ptr<LarkMatcher>, GrammarError> create(
      LarkGrammar grammar, std::shared_ptr<const TokenEnv> env,
      CompiledLark::Liveness liveness = CompiledLark::Liveness::LookAhead);
  explicit LarkMatcher(std::shared_ptr<CompiledLark> compiled);

  std::expected<void, GrammarError> consume_token(TokenId id) override;
  std::expected<NextTokens, GrammarError> next_tokens() override;

  // Whether `id` may come next, decided by feeding its bytes alone (no trie, no mask cache) and
  // checking that they end at a live position. It leaves the caches as they are, so the mask
  // `next_tokens` answered stays valid.
  bool allows(TokenId id);
  const LarkGrammar& grammar() const { return compiled_->grammar(); }

 private:
  std::optional<GrammarError> take_failure();

  std::shared_ptr<CompiledLark> compiled_;
  std::shared_ptr<CompiledLark::Position> position_;
  bool ended_ = false;
  std::optional<GrammarError> failure_;  // sticky: a work bound hit in one of this matcher's calls
};

}  // namespace corvane::grammar

#pragma once

// Regular expressions over the bytes of UTF-8 text, matched against the whole text: the
// pattern compiles to a byte-level NFA, and its DFA is built lazily, one state and one
// transition at a time as the mask walks and fed tokens need them.
//
// Supported: literals (any UTF-8 character), `.` (any character but line feed), classes
// `[...]` and `[^...]` with ranges and escapes, `\d \D \w \W \s \S`, the escapes `\n \r \t \f
// \v \0`, `\xHH`, `\x{H...}`, `\uHHHH`, escaped punctuation, groups `(...)`, `(?:...)`,
// `(?P<name>...)` and `(?<name>...)` (all without capture), alternation `|`, the quantifiers
// `* + ? {n} {n,} {n,m}` and their lazy forms (the same language), `^` at the very start and
// `$` at the very end. Not supported (a compile error): lookaround, backreferences, word
// boundaries, inline flags, possessive quantifiers, Unicode property classes `\p{...}`.
//
// In `Text::JsonString` mode the pattern describes the decoded value of a JSON string, and the
// automaton matches that string as compact JSON writes it: quoted, with `"`, `\` and control
// characters escaped in their one canonical form (`\n`, ..., else `\u00xx` in lower case), and
// every other character as raw UTF-8.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "grammar/grammar_error.h"

namespace corvane::grammar {

class Regex {
  struct Dfa;

 public:
  using State = std::int32_t;
  static constexpr State kDead = -1;
  // Largest repetition count in `{n,m}`.
  static constexpr int kMaxRepeat = 1000;
  // The DFA cache's size in states, a floor (see `state_budget`).
  static constexpr std::size_t kDefaultDfaStates = 20000;

  enum class Text { Utf8, JsonString };

  static std::expected<Regex, GrammarError> compile(std::string_view pattern,
                                                    std::size_t max_dfa_states = kDefaultDfaStates,
                                                    Text text = Text::Utf8);
  // The texts every part matches (at least one part). Its states are only those from which a
  // match can still be reached, as for a compiled pattern.
  static Regex intersect(std::vector<Regex> parts, std::size_t max_dfa_states = kDefaultDfaStates);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  State start() const { return start_; }
  // The state after `byte`, or kDead when no match can follow (or kUnsettled, see below).
  State step(State state, std::uint8_t byte) { return step_class(state, classes_[byte]); }
  // Bytes of one class lead every state to the same next state, so walks and transitions go by
  // class: a pattern over letters and a few punctuation marks has a handful of classes.
  State step_class(State state, std::uint8_t byte_class);
  const std::array<std::uint8_t, 256>& byte_classes() const { return classes_; }
  std::size_t class_count() const { return class_count_; }
  // The text read so far matches the whole pattern.
  bool accepting(State state) const;
  // Some byte leads on from `state` (computes the state's missing transitions).
  bool can_continue(State state);
  std::size_t dfa_state_count() const;
  // How many DFA states its cache holds before it is full: at least the size it was given, more
  // for an automaton as large as its pattern (an intersection's parts have sizes of their own).
  std::size_t state_budget() const;
  // The automaton's size: its NFA's range states (an intersection: its parts').
  std::size_t size() const;
  // The cache (its states, their sets' entries, an intersection's liveness answers, or a
  // part's) has outgrown its size. It keeps working; the owner resets it where it holds no
  // state but those it saves.
  bool full() const;
  // An intersection whose start was taken as dead because its search passed its bound (no text
  // every part accepts was found, nor shown not to exist).
  bool start_unproven() const { return start_unproven_; }
  // Tuples an intersection's searches for a match have expanded so far.
  std::size_t search_work() const;
  // An intersection's step that met a tuple whose search passed its bound answers kUnsettled
  // (not kept as the transition): whether a match can follow is unknown. From then on its
  // steps that would search answer so too, until `clear_unsettled`.
  static constexpr State kUnsettled = -4;
  void clear_unsettled() { unsettled_ = false; }
  // How many tuples a search expands before it gives up: from the start, when the
  // intersection is built (past it, the intersection is refused as too complex), and from a
  // tuple a step leads to (past it, the step answers kUnsettled).
  static constexpr std::size_t kStartSearch = 1 << 15;
  static constexpr std::size_t kSearch = 1 << 16;
  // A state as the automaton's own content (NFA states, or the parts' saved states), valid
  // across resets; `restore` gives its id in the current cache.
  std::vector<std::int32_t> save(State state) const;
  State restore(const std::vector<std::int32_t>& saved);
  // The caches a reset replaced, kept by the caller until what it rebuilds on the new ones is
  // done too: `put_back` then undoes the reset whole.
  class Dropped {
   public:
    Dropped();
    Dropped(Dropped&&) noexcept;
    Dropped& operator=(Dropped&&) noexcept;
    ~Dropped();

   private:
    friend class Regex;
    std::unique_ptr<Dfa> dfa_;
    State start_ = kDead;
    bool start_unproven_ = false;
    std::vector<Dropped> parts_;
  };
  // Drops every built state and transition (the parts' too) but the start: ids handed out
  // before are void. The new caches are built aside and swapped in, so a failure leaves the
  // automaton as it was.
  Dropped reset();
  void put_back(Dropped dropped) noexcept;

  // Whole-text match, for tests and checks.
  bool matches(std::string_view text);

 private:
  struct Nfa;
  Regex();
  State add_state(std::vector<std::int32_t> set, bool match);
  void save_into(State state, std::vector<std::int32_t>& out) const;
  State restore_from(const std::vector<std::int32_t>& saved, std::size_t& at);
  void add_start();
  State compute(State state, std::uint8_t byte_class);
  // How many tuples a search expands before its pairs of parts are searched alone.
  static constexpr std::size_t kFirstSearch = 1024;
  // In an intersection's tuple: a part left out.
  static constexpr State kAny = -3;
  std::uint8_t tuple_answer(const std::vector<std::int32_t>& tuple, std::size_t bound);
  std::uint8_t search(const std::vector<std::int32_t>& tuple, std::size_t bound);
  bool bytes_at_odds(const std::vector<std::int32_t>& tuple);
  // The bytes from `state` to a match at least (0 for an intersection).
  std::size_t distance(State state);
  // A shortest text from `state` to a match; null when none is found within a bounded search.
  const std::string* shortest_completion(State state);
  void set_classes(const std::vector<std::array<std::uint64_t, 2>>& signatures);

  std::unique_ptr<Nfa> nfa_;  // null for an intersection
  std::unique_ptr<Dfa> dfa_;  // for an intersection, its states are tuples of the parts' states
  std::vector<Regex> parts_;
  State start_ = kDead;
  bool start_unproven_ = false;
  bool unsettled_ = false;
  std::array<std::uint8_t, 256> classes_{};
  std::size_t class_count_ = 1;
  std::vector<std::uint8_t> class_byte_;  // per class: one of its bytes
  // Its texts hold from min_length_ to max_length_ characters (the decoded value's in
  // JsonString mode; ~0: no most); an intersection's are where its parts' overlap (parts of
  // one text mode).
  std::uint64_t min_length_ = 0;
  std::uint64_t max_length_ = ~std::uint64_t{0};
  Text text_ = Text::Utf8;
};

}  // namespace corvane::grammar

#pragma once

// An Earley recognizer over lexemes, for any context-free grammar (ambiguous and
// left-recursive ones included). Earley sets are immutable and hash-consed: a set is its items
// not yet complete (and whether it accepts), an item's origin names an earlier set, and two sets
// with the same items are one set. An origin is the first set met where completing the item
// there does the same, and a right recursion's chain of completions is cut short, so the rounds
// of a repetition or a right recursion share their sets. So a parser state is just a set id,
// states can branch (a mask walk tries many continuations from one state) and equal states
// reached along different texts share their id, their memoized scans and the masks cached for
// them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "grammar/grammar_error.h"
#include "grammar/lark_grammar.h"

namespace corvane::grammar {

class EarleyParser {
 public:
  using SetId = std::int32_t;
  static constexpr SetId kNoSet = -1;
  // Work bounds: items in one set, items offered while building one set (duplicates
  // included), items over all sets.
  static constexpr std::size_t kMaxItemsPerSet = 50'000;
  static constexpr std::size_t kMaxWorkPerSet = 400'000;
  static constexpr std::size_t kMaxItems = 4'000'000;

  // `what` names the grammar in errors ("Lark grammar", "JSON schema").
  explicit EarleyParser(const LarkGrammar& grammar, std::string what = "Lark grammar");

  std::expected<SetId, GrammarError> initial();
  // The set after a lexeme that is any of `terminals` (sorted); kNoSet when the set expects
  // none of them. `key` names the terminal list for the memo (the same key, the same list).
  std::expected<SetId, GrammarError> advance(SetId set, std::int32_t key,
                                             std::span<const int> terminals);
  // The terminals `set` can scan next, sorted.
  const std::vector<int>& expected(SetId set) const { return sets_[set].expected; }
  // The text so far is a whole sentence of the grammar.
  bool accepting(SetId set) const { return sets_[set].accepting; }
  std::size_t set_count() const { return sets_.size(); }
  std::size_t item_count() const { return items_.size(); }
  // Items offered while building sets so far (duplicates and completed ones included, and those
  // looked at to tell origins apart): a recursion that completes through every level costs this,
  // not items held.
  std::size_t offered() const { return offered_; }
  std::size_t memory_bytes() const {
    return items_.size() * 2 * sizeof(Item) + waiting_.size() * 8 + sets_.size() * (sizeof(Set) + 64) +
           scans_.size() * 32 + origin_memo_head_.size() * 4 + origin_memo_.size() * sizeof(Memo) +
           origins_.size() * 8 + origin_table_.size() * 8;
  }

 private:
  static constexpr std::int32_t kSelf = -1;  // an item's origin is the set that holds it
  struct Item {
    std::int32_t rule, dot, origin;
    bool operator==(const Item&) const = default;
  };
  struct Set {
    std::uint32_t begin = 0, end = 0;                  // its items in items_
    std::uint32_t waiting_begin = 0, waiting_end = 0;  // in waiting_, sorted by nonterminal
    std::vector<int> expected;
    bool accepting = false;
  };

 public:
  // A finite over-approximation of the parser from a set on, for questions about every text
  // that may follow it. Items keep their real origin as long as they complete into real sets.
  // An item predicted after the set has, once a lexeme is past, any origin (kAny): completing
  // it advances every item that waited for its nonterminal since the set, whatever it waited
  // in. So every sentence the parser takes from the set is taken here too, and the states are
  // finitely many. Built aside, for one question: the parser's own sets are left as they are.
  class Sketch {
   public:
    using Id = std::int32_t;
    using Item = EarleyParser::Item;
    static constexpr Id kNone = -1;
    explicit Sketch(EarleyParser& parser) : parser_(parser) {}
    Id of(SetId set);
    // After a lexeme that is any of `terminals` (sorted); kNone when no item takes one.
    Id scan(Id state, std::span<const int> terminals);
    bool accepting(Id state) const { return states_[state].accepting; }
    const std::vector<int>& expected(Id state) const { return states_[state].expected; }
    // Items looked at so far, the work a question may bound.
    std::size_t work() const { return work_; }

   private:
    static constexpr std::int32_t kAny = -2;
    static constexpr std::int32_t kHere = -3;  // predicted in the state being built
    struct State {
      std::vector<Item> items;    // not complete, sorted
      std::vector<Item> waiters;  // every item that waited for a nonterminal since the set, sorted
      std::vector<int> expected;
      bool accepting = false;
    };
    Id intern(std::vector<Item> items, std::vector<Item> waiters, bool accepting);
    const EarleyParser& parser_;
    std::vector<State> states_;
    std::unordered_map<std::string, Id> index_;
    std::unordered_map<SetId, Id> of_set_;
    std::size_t work_ = 0;
  };

 private:
  std::expected<SetId, GrammarError> build(std::vector<Item> seeds);
  // Whether advancing `item` completes its rule.
  bool completes_with(const Item& item) const {
    return rule_begin_[item.rule] + static_cast<std::uint32_t>(item.dot) + 1 == rule_begin_[item.rule + 1];
  }
  // The item `set` holds alone waiting for `nt`, where it completes with it (its origin made
  // absolute).
  std::optional<Item> sole_completion(SetId set, std::int32_t nt) const;
  // The first set met where completing `nt` does what it does at `origin`.
  SetId same_origin(SetId origin, std::int32_t nt);
  // What completing `nt` at `set` does: the items waiting for it there, and for those that began
  // there the items waiting for their own nonterminal, and so on; by the nonterminal they wait
  // for, sorted.
  void completing(SetId set, std::int32_t nt, std::vector<std::pair<std::int32_t, Item>>& out);
  GrammarError budget(std::string what) const;
  std::int32_t next_symbol(const Item& item) const {  // kEnd when complete
    const auto at = rule_begin_[item.rule] + static_cast<std::uint32_t>(item.dot);
    return at < rule_begin_[item.rule + 1] ? symbols_[at] : kEnd;
  }
  static constexpr std::int32_t kEnd = 0x7FFFFFFF;

  // Rules flattened; rule 0 is start' -> start, with the extra nonterminal `goal_`.
  std::vector<std::int32_t> symbols_;
  std::vector<std::uint32_t> rule_begin_;  // size rules + 1
  std::vector<std::int32_t> lhs_;
  std::vector<std::vector<std::int32_t>> by_lhs_;
  std::vector<char> nullable_;
  int goal_ = 0;

  std::vector<Set> sets_;
  std::vector<Item> items_;
  std::vector<std::pair<std::int32_t, std::int32_t>> waiting_;  // (nonterminal, item index)
  std::unordered_map<std::string, SetId> index_;
  std::unordered_map<std::uint64_t, SetId> scans_;
  SetId initial_ = kNoSet;
  // Scratch of `build`: its items, per nonterminal the items waiting for it, and the nonterminals
  // with some.
  std::vector<Item> build_items_;
  std::vector<std::vector<std::int32_t>> build_waiting_;
  std::vector<std::int32_t> build_touched_;
  std::vector<std::pair<std::int32_t, Item>> build_shortcuts_;
  // same_origin's answers, per origin a list in origin_memo_ by nonterminal; and the first sets
  // by what completing a nonterminal there does, (nonterminal, set), found through a hash table
  // of (hash, index); and its scratch.
  struct Memo {
    std::int32_t nt;
    SetId set;
    std::int32_t next;  // the next answer for the same origin, or -1
  };
  std::vector<std::int32_t> origin_memo_head_;
  std::vector<Memo> origin_memo_;
  std::vector<std::pair<std::int32_t, SetId>> origins_;
  std::vector<std::pair<std::uint32_t, std::int32_t>> origin_table_;
  std::vector<std::pair<std::int32_t, Item>> origin_other_;
  std::vector<std::int32_t> origin_nts_;
  std::vector<std::pair<std::int32_t, Item>> origin_scratch_;
  std::size_t offered_ = 0;
  std::string what_;
};

}  // namespace corvane::grammar

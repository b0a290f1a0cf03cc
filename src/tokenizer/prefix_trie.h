#pragma once

// A byte trie over vocabulary entries, walked forward from a position of a word: the entries
// the word starts with there, shortest first, for as long as the word follows some entry.
// That is the fastest way to them on real words, whose walks are short; but one walk costs the
// length of the longest entry prefix found, and a walk from every position of a word is
// quadratic against a long entry. So the models that walk it count their steps and turn to a
// KeyAutomaton (linear in the word) once a word has cost more than a few steps per byte.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/key_automaton.h"

namespace corvane::tokenizer {

// The steps a word's walks may take together before its model turns to the automaton: well
// above what real vocabularies cost (a few per byte), a linear bound all the same.
inline std::size_t walk_budget(std::size_t word_bytes) { return 16 * word_bytes + 256; }

class PrefixTrie {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr std::uint32_t kRoot = 0;

  PrefixTrie() { root_.fill(kNone); }
  // Keys must not be empty; a key given again keeps its first value.
  explicit PrefixTrie(const std::vector<std::pair<std::string_view, std::uint32_t>>& keys);

  bool empty() const { return nodes_.size() == 1; }

  // Calls f(length, value) for every key that `text` starts with, shortest first. Returns the
  // steps taken.
  template <typename F>
  std::size_t walk(std::string_view text, F&& f) const {
    std::uint32_t node = kRoot;
    for (std::size_t i = 0; i < text.size(); ++i) {
      node = child(node, static_cast<unsigned char>(text[i]));
      if (node == kNone) return i + 1;
      if (nodes_[node].value != kNone) f(i + 1, nodes_[node].value);
    }
    return text.size();
  }

 private:
  struct Node {
    std::uint32_t value = kNone;
    std::uint32_t edges_begin = 0;
    std::uint32_t edges_count = 0;
  };

  std::uint32_t child(std::uint32_t node, unsigned char label) const {
    if (node == kRoot) return root_[label];
    const Node& n = nodes_[node];
    const unsigned char* labels = labels_.data() + n.edges_begin;
    for (std::uint32_t k = 0; k < n.edges_count; ++k) {
      if (labels[k] == label) return children_[n.edges_begin + k];
      if (labels[k] > label) break;
    }
    return kNone;
  }

  std::vector<Node> nodes_{Node{}};
  std::vector<unsigned char> labels_;  // edge labels, sorted within each node
  std::vector<std::uint32_t> children_;
  std::array<std::uint32_t, 256> root_{};  // the root's children by byte
};

// The entries of a word that start at one position, as a trie walk or the automaton's state
// there tell them: `for_each(f)` calls f(length, value) for each, `longest()` gives the
// longest as {length, value} ({0, any} when none).
struct TrieEntries {
  const PrefixTrie& trie;
  std::string_view rest;  // the word from the position on
  std::size_t& steps;     // the walks' cost so far
  template <typename F>
  void for_each(F&& f) const {
    steps += trie.walk(rest, f);
  }
  std::pair<std::size_t, std::uint32_t> longest() const {
    std::pair<std::size_t, std::uint32_t> found{0, PrefixTrie::kNone};
    for_each([&](std::size_t length, std::uint32_t value) { found = {length, value}; });
    return found;
  }
};

struct AutomatonEntries {
  const KeyAutomaton& automaton;
  std::uint32_t state;
  template <typename F>
  void for_each(F&& f) const {
    automaton.for_each_key(state, f);
  }
  std::pair<std::size_t, std::uint32_t> longest() const { return automaton.longest(state); }
};

// Goes through `word` from `start`: `visit(at, entries)` takes the entries starting at `at`
// (a TrieEntries or an AutomatonEntries) and returns how many bytes to go on, 0 when the word
// cannot go on (then false). The entries come from walks of `trie` while the walks, `steps`
// already taken included, cost within the word's walk budget; then from one scan of
// `automaton` over the rest.
template <typename Visit>
bool through_entries(std::string_view word, std::size_t start, std::size_t steps, const PrefixTrie& trie,
                     const KeyAutomaton& automaton, Visit&& visit) {
  for (const std::size_t budget = walk_budget(word.size()); start < word.size() && steps <= budget;) {
    const std::size_t step = visit(start, TrieEntries{trie, word.substr(start), steps});
    if (step == 0) return false;
    start += step;
  }
  if (start == word.size()) return true;
  std::vector<std::uint32_t> states;
  const std::size_t scanned = start;
  automaton.scan(word, scanned, word.size(), states);
  while (start < word.size()) {
    const std::size_t step = visit(start, AutomatonEntries{automaton, states[start - scanned]});
    if (step == 0) return false;
    start += step;
  }
  return true;
}

}  // namespace corvane::tokenizer

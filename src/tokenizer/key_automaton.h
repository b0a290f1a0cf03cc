#pragma once

// The keys (vocabulary entries, added tokens) that start at each position of a text, found in
// time linear in the text and the keys found, however long the keys are.
//
// An Aho-Corasick automaton over the reversed keys reads the text from its end: after reading
// byte s, its state is the longest reversed key prefix the text read so far ends with, and the
// keys starting at s are that state's key and the keys of its suffix links. (A trie walked from
// each position costs the length of the longest key prefix there: quadratic in the text for a
// long key.) A path of the trie that does not branch steps from node i to node i + 1 without a
// hash entry, so a key costs about nine bytes per byte.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/flat_map.h"

namespace corvane::tokenizer {

class KeyAutomaton {
 public:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  KeyAutomaton() = default;
  // Keys must not be empty; a key given again keeps its first value.
  explicit KeyAutomaton(const std::vector<std::pair<std::string_view, std::uint32_t>>& keys);

  bool empty() const { return keys_.empty(); }

  // For each position s of `text`, the state that tells the keys starting at s. Adds the
  // automaton's moves to `steps` when given (its work, for tests).
  void scan(std::string_view text, std::vector<std::uint32_t>& states,
            std::uint64_t* steps = nullptr) const {
    scan(text, 0, text.size(), states, steps);
  }
  // The same for the positions [begin, end) only, into states[s - begin]: the text is read
  // from the end of the longest key past them, so a long text can be scanned a window at a
  // time, at a cost of the window and the longest key.
  void scan(std::string_view text, std::size_t begin, std::size_t end,
            std::vector<std::uint32_t>& states, std::uint64_t* steps = nullptr) const;

  // The bytes of the longest key.
  std::size_t longest_key() const { return longest_key_; }

  // The longest key starting where `state` was taken: {length, value}, or {0, kNone}.
  std::pair<std::size_t, std::uint32_t> longest(std::uint32_t state) const {
    const std::uint32_t k = key_[state];
    if (k == 0) return {0, kNone};
    return {keys_[k - 1].length, keys_[k - 1].value};
  }

  // Calls f(length, value) for every key starting there, longest first.
  template <typename F>
  void for_each_key(std::uint32_t state, F&& f) const {
    for (std::uint32_t k = key_[state]; k != 0;) {
      const Key& key = keys_[k - 1];
      f(std::size_t{key.length}, key.value);
      k = key_[fail_[key.node]];
    }
  }

 private:
  struct Key {
    std::uint32_t length, value, node;
  };
  static constexpr std::uint32_t kRoot = 0;

  std::uint32_t child(std::uint32_t node, unsigned char byte) const;
  std::uint32_t add_child(std::uint32_t node, unsigned char byte);

  std::vector<Key> keys_;
  std::size_t longest_key_ = 0;
  std::array<std::uint32_t, 256> root_{};  // the root's children (0: none)
  std::vector<std::uint8_t> chain_byte_;   // per node: the byte to node + 1 ...
  std::vector<bool> has_chain_;            // ... when it has that child
  U64Map<std::uint32_t> edges_;            // (node << 8 | byte) -> child, the other edges
  std::vector<std::uint32_t> fail_{0};     // per node: the node of its longest proper suffix
  std::vector<std::uint32_t> key_{0};      // per node: 1 + the longest key among it and its
                                           // suffixes (0: none)
};

}  // namespace corvane::tokenizer

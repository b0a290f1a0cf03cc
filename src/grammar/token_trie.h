#pragma once

// The vocabulary's byte strings as a trie, walked against a lexer state to find every token
// the state accepts. Tokens with a common prefix share the steps over that prefix, and a
// subtree is skipped as soon as the state rejects its first byte.

#include <cstdint>
#include <vector>

#include "grammar/token_env.h"

namespace corvane::grammar {

class TokenTrie {
 public:
  // Every id that has grammar bytes: special ids and ids with empty bytes are left out, so a
  // walk never offers them.
  explicit TokenTrie(const TokenEnv& env);

  std::size_t node_count() const { return nodes_.size(); }
  std::size_t token_count() const { return ids_.size(); }
  std::size_t max_depth() const { return max_depth_; }

  // Depth-first walk from `start`. `step(State&, std::uint8_t)` advances a copy of the parent's
  // state by one byte and returns false when the byte is not allowed there (the subtree is
  // skipped). `emit(TokenId, const State&)` is called for every token whose bytes all passed,
  // with the state after them.
  template <typename State, typename Step, typename Emit>
  void walk(const State& start, Step&& step, Emit&& emit) const {
    std::vector<State> states(max_depth_ + 1, start);
    walk(states, step, emit);
  }

  // The same, with the caller's per-depth scratch (at least max_depth() + 1 entries; entry 0
  // is the start state), so repeated walks do not allocate.
  template <typename State, typename Step, typename Emit>
  void walk(std::vector<State>& states, Step&& step, Emit&& emit) const {
    const std::size_t n = nodes_.size();
    std::size_t i = 1;
    while (i < n) {
      const Node& node = nodes_[i];
      State& state = states[node.depth];
      state = states[node.depth - 1];
      if (!step(state, node.byte)) {
        i = node.end;
        continue;
      }
      for (std::uint32_t k = node.id_begin; k < node.id_end; ++k) emit(ids_[k], state);
      ++i;
    }
  }

 private:
  struct Node {
    std::uint32_t end = 0;  // index after the node's last descendant
    std::uint32_t id_begin = 0;
    std::uint32_t id_end = 0;
    std::uint32_t depth = 0;
    std::uint8_t byte = 0;
  };
  std::vector<Node> nodes_;  // preorder; node 0 is the root and holds no byte
  std::vector<TokenId> ids_;
  std::size_t max_depth_ = 0;
};

}  // namespace corvane::grammar

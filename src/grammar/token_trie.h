#pragma once

// The vocabulary's byte strings as a trie, walked against a lexer state to find every token
// the state accepts. Tokens with a common prefix share the steps over that prefix, and a
// subtree is skipped as soon as the state rejects its first byte.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "grammar/token_env.h"
#include "grammar/token_mask.h"

namespace corvane::grammar {

class TokenTrie {
 public:
  // Every id that has grammar bytes: special ids, ids with empty bytes and the (unheard-of)
  // tokens longer than 65535 bytes are left out, so a walk never offers them.
  explicit TokenTrie(const TokenEnv& env);
  // Only the ids whose entry in `keep` is non-zero.
  TokenTrie(const TokenEnv& env, const std::vector<std::uint8_t>& keep);
  // Every id, with each byte replaced by its class in `byte_map`: tokens with the same string of
  // classes share one node, and walks step by class.
  TokenTrie(const TokenEnv& env, const std::array<std::uint8_t, 256>& byte_map);

  std::size_t node_count() const { return nodes_.size(); }
  std::size_t token_count() const { return ids_.size(); }
  std::size_t max_depth() const { return max_depth_; }
  std::size_t memory_bytes() const {
    return nodes_.size() * (sizeof(Node) + 2 * sizeof(std::uint32_t)) + ids_.size() * sizeof(TokenId) +
           sizeof(root_children_);
  }
  // The node of the tokens that start with `byte`, or 0 when none does.
  std::uint32_t root_child(std::uint8_t byte) const { return root_children_[byte]; }
  bool has_children(std::uint32_t node) const { return nodes_[node].end > node + 1; }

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
    const Node* nodes = nodes_.data();
    std::size_t i = 1;
    while (i < n) {
      const Node node = nodes[i];
      State& state = states[node.depth];
      state = states[node.depth - 1];
      if (!step(state, node.byte)) {
        i = node.end;
        continue;
      }
      if (node.ids != 0) {
        const std::uint32_t begin = id_begin_[i];
        const std::uint32_t count = node.ids == kManyIds ? many_ids(i) : node.ids;
        for (std::uint32_t k = 0; k < count; ++k) emit(ids_[begin + k], state);
      }
      ++i;
    }
  }

  // The walk of the subtree of `node` (a child of the root), whose state after its byte is
  // `states[1]`: its own tokens are emitted with that state, its descendants stepped from it.
  template <typename State, typename Step, typename Emit>
  void walk_below(std::uint32_t node, std::vector<State>& states, Step&& step, Emit&& emit) const {
    const Node* nodes = nodes_.data();
    const auto emit_at = [&](std::size_t i, const State& state) {
      if (nodes[i].ids == 0) return;
      const std::uint32_t begin = id_begin_[i];
      const std::uint32_t count = nodes[i].ids == kManyIds ? many_ids(i) : nodes[i].ids;
      for (std::uint32_t k = 0; k < count; ++k) emit(ids_[begin + k], state);
    };
    emit_at(node, states[1]);
    const std::size_t end = nodes[node].end;
    std::size_t i = node + 1;
    while (i < end) {
      const Node n = nodes[i];
      State& state = states[n.depth];
      state = states[n.depth - 1];
      if (!step(state, n.byte)) {
        i = n.end;
        continue;
      }
      emit_at(i, state);
      ++i;
    }
  }

  // The walk's tokens as bits of `mask` (of the environment's vocabulary size), without
  // branching on whether a node ends a token.
  template <typename State, typename Step>
  void walk_mask(std::vector<State>& states, Step&& step, TokenMask& mask) const {
    const std::size_t n = nodes_.size();
    const Node* nodes = nodes_.data();
    std::uint64_t* words = mask.data();
    std::size_t i = 1;
    while (i < n) {
      const Node node = nodes[i];
      State& state = states[node.depth];
      state = states[node.depth - 1];
      if (!step(state, node.byte)) {
        i = node.end;
        continue;
      }
      const std::uint32_t id = first_id_[i];
      words[id >> 6] |= std::uint64_t{1} << (id & 63);
      if (node.ids > 1) [[unlikely]] {
        const std::uint32_t begin = id_begin_[i];
        const std::uint32_t count = node.ids == kManyIds ? many_ids(i) : node.ids;
        for (std::uint32_t k = 1; k < count; ++k) {
          const TokenId other = ids_[begin + k];
          words[other >> 6] |= std::uint64_t{1} << (other & 63);
        }
      }
      ++i;
    }
    mask.reset_spare();
  }

 private:
  // Eight bytes, so a walk over a large vocabulary streams little memory.
  struct Node {
    std::uint32_t end = 0;  // index after the node's last descendant
    std::uint16_t depth = 0;
    std::uint8_t byte = 0;
    std::uint8_t ids = 0;   // tokens ending here; kManyIds: look the count up
  };
  static constexpr std::uint8_t kManyIds = 255;
  std::uint32_t many_ids(std::size_t node) const;
  void build(std::vector<std::pair<std::string_view, TokenId>> tokens, std::size_t vocab_size);

  std::vector<Node> nodes_;  // preorder; node 0 is the root and holds no byte
  std::vector<std::uint32_t> id_begin_;  // per node: its first entry in ids_
  std::vector<std::uint32_t> first_id_;  // per node: its first token, or the vocabulary size
  std::vector<std::pair<std::uint32_t, std::uint32_t>> many_ids_;  // (node, count), sorted
  std::vector<TokenId> ids_;
  std::size_t max_depth_ = 0;
  std::array<std::uint32_t, 256> root_children_{};
};

}  // namespace corvane::grammar

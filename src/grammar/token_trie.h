#pragma once

// The vocabulary's byte strings as a trie, walked against a lexer state to find every token
// the state accepts. Tokens with a common prefix share the steps over that prefix, and a
// subtree is skipped as soon as the state rejects its first byte.

#include <array>
#include <cstdint>
#include <limits>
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
    return nodes_.size() * (sizeof(Node) + 2 * sizeof(std::uint32_t)) + ids_.size() * sizeof(TokenId);
  }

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
    walk_range(1, nodes_.size(), states, step, emit);
  }

  // The children of the root, with their bytes.
  template <typename F>
  void for_each_root(F&& f) const {
    for (std::size_t i = 1; i < nodes_.size(); i = nodes_[i].end) f(static_cast<std::uint32_t>(i), nodes_[i].byte);
  }
  // The walk of the subtree of `node` (a child of the root), whose state after its byte is
  // `states[1]`: its own tokens are emitted with that state, its descendants stepped from it.
  template <typename State, typename Step, typename Emit>
  void walk_below(std::uint32_t node, std::vector<State>& states, Step&& step, Emit&& emit) const {
    emit_at(node, nodes_[node], states[1], emit);
    walk_range(node + 1, nodes_[node].end, states, step, emit);
  }

  // The nodes a walk from `states[0]` must visit to reach those `choose(State&, std::uint8_t)`
  // marks, in preorder: it steps a copy of the parent's state and answers kSkip (nothing below
  // is wanted), kDescend, or kMark (the node and its whole subtree are wanted; it is listed with
  // kMarked). A node is listed when it is marked or lies on the way to a marked one.
  enum class Pick : std::uint8_t { kSkip, kDescend, kMark };
  static constexpr std::uint32_t kMarked = std::uint32_t{1} << 31;
  template <typename State, typename PickFn>
  void pick(std::vector<State>& states, PickFn&& choose, std::vector<std::uint32_t>& listed) const {
    listed.clear();
    if (max_depth_ < 2) return;  // a root's child is never listed alone
    // The list holds what is kept (up to the last marked node, with the nodes on the way to it)
    // and then the path to the node the walk is at, from depth `base` on: a node of depth d goes
    // where the path's node of that depth was, and ends it and the nodes below it, which had
    // nothing marked below them. Entries past `size` are spare room. Placing each node without
    // a branch keeps the walk as fast as a plain preorder walk.
    constexpr std::size_t kNoPath = std::numeric_limits<std::size_t>::max();
    std::size_t size = 0, kept = 0, base = kNoPath;
    preorder(1, nodes_.size(), states, [&](std::size_t i, Node node, State& state) -> std::size_t {
      // Nothing below a root's child without children can be listed.
      if (node.depth == 1 && node.end == i + 1) return node.end;
      const Pick p = choose(state, node.byte);
      if (p == Pick::kSkip) return node.end;
      base = std::min<std::size_t>(base, node.depth);
      size = kept + (node.depth - base);
      if (size == listed.size()) listed.push_back(0);
      const bool mark = p == Pick::kMark;
      listed[size++] = static_cast<std::uint32_t>(i) | (mark ? kMarked : 0);
      if (mark) {
        kept = size;
        base = kNoPath;
        return node.end;
      }
      return i + 1;
    });
    listed.resize(kept);
  }
  // A listed entry's byte, and the end of the entries under entry `k` (`k` included).
  std::uint8_t entry_byte(std::uint32_t e) const { return nodes_[e & ~kMarked].byte; }
  std::size_t listed_end(const std::vector<std::uint32_t>& listed, std::size_t k) const {
    const std::uint32_t end = nodes_[listed[k] & ~kMarked].end;
    std::size_t j = k + 1;
    while (j < listed.size() && (listed[j] & ~kMarked) < end) ++j;
    return j;
  }
  // The walk of the listed entries [begin, end) under a depth-1 entry `begin`, whose state after
  // its byte is `states[1]`: each listed node is stepped from its parent's state, and the whole
  // subtree of a marked one is walked. Tokens are emitted as in walk.
  template <typename State, typename Step, typename Emit>
  void walk_listed(const std::vector<std::uint32_t>& listed, std::size_t begin, std::size_t end,
                   std::vector<State>& states, Step&& step, Emit&& emit) const {
    if ((listed[begin] & kMarked) != 0) {
      walk_below(listed[begin] & ~kMarked, states, step, emit);
      return;
    }
    emit_at(listed[begin], nodes_[listed[begin]], states[1], emit);
    std::size_t k = begin + 1;
    while (k < end) {
      const std::uint32_t e = listed[k], i = e & ~kMarked;
      const Node node = nodes_[i];
      State& state = states[node.depth];
      state = states[node.depth - 1];
      if (!step(state, node.byte)) {
        while (k < end && (listed[k] & ~kMarked) < node.end) ++k;
        continue;
      }
      emit_at(i, node, state, emit);
      ++k;
      if ((e & kMarked) != 0) walk_range(i + 1, node.end, states, step, emit);
    }
  }

  // The walk's tokens as bits of `mask` (of the environment's vocabulary size), without
  // branching on whether a node ends a token.
  template <typename State, typename Step>
  void walk_mask(std::vector<State>& states, Step&& step, TokenMask& mask) const {
    std::uint64_t* words = mask.data();
    preorder(1, nodes_.size(), states, [&](std::size_t i, Node node, State& state) -> std::size_t {
      if (!step(state, node.byte)) return node.end;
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
      return i + 1;
    });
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
  template <typename State, typename Emit>
  void emit_at(std::size_t i, Node node, const State& state, Emit& emit) const {
    if (node.ids == 0) return;
    const std::uint32_t begin = id_begin_[i];
    const std::uint32_t count = node.ids == kManyIds ? many_ids(i) : node.ids;
    for (std::uint32_t k = 0; k < count; ++k) emit(ids_[begin + k], state);
  }
  // The preorder walk of the nodes [begin, end) of one subtree, or of all: each node's state
  // starts as its parent's, and `visit(i, node, state)` answers the next node (node.end to skip
  // the subtree).
  template <typename State, typename Visit>
  void preorder(std::size_t begin, std::size_t end, std::vector<State>& states, Visit&& visit) const {
    const Node* nodes = nodes_.data();
    std::size_t i = begin;
    while (i < end) {
      const Node node = nodes[i];
      State& state = states[node.depth];
      state = states[node.depth - 1];
      i = visit(i, node, state);
    }
  }
  // The nodes [begin, end) of one subtree, or all of them, each stepped from its parent's state;
  // tokens are emitted as in walk. Its own loop with the tokens emitted inline, as through
  // preorder or emit_at the masks' hottest walk costs 2% more instructions.
  template <typename State, typename Step, typename Emit>
  void walk_range(std::size_t begin, std::size_t end, std::vector<State>& states, Step& step, Emit& emit) const {
    const Node* nodes = nodes_.data();
    std::size_t i = begin;
    while (i < end) {
      const Node node = nodes[i];
      State& state = states[node.depth];
      state = states[node.depth - 1];
      if (!step(state, node.byte)) {
        i = node.end;
        continue;
      }
      if (node.ids != 0) {
        const std::uint32_t first = id_begin_[i];
        const std::uint32_t count = node.ids == kManyIds ? many_ids(i) : node.ids;
        for (std::uint32_t k = 0; k < count; ++k) emit(ids_[first + k], state);
      }
      ++i;
    }
  }
  void build(std::vector<std::pair<std::string_view, TokenId>> tokens, std::size_t vocab_size);

  std::vector<Node> nodes_;  // preorder; node 0 is the root and holds no byte
  std::vector<std::uint32_t> id_begin_;  // per node: its first entry in ids_
  std::vector<std::uint32_t> first_id_;  // per node: its first token, or the vocabulary size
  std::vector<std::pair<std::uint32_t, std::uint32_t>> many_ids_;  // (node, count), sorted
  std::vector<TokenId> ids_;
  std::size_t max_depth_ = 0;
};

}  // namespace corvane::grammar

#include "tokenizer/key_automaton.h"

#include <algorithm>
#include <stdexcept>

namespace corvane::tokenizer {

std::uint32_t KeyAutomaton::child(std::uint32_t node, unsigned char byte) const {
  if (node == kRoot) return root_[byte] != 0 ? root_[byte] : kNone;
  if (has_chain_[node] && chain_byte_[node] == byte) return node + 1;
  const std::uint32_t* found = edges_.find((std::uint64_t{node} << 8) | byte);
  return found != nullptr ? *found : kNone;
}

std::uint32_t KeyAutomaton::add_child(std::uint32_t node, unsigned char byte) {
  const auto created = static_cast<std::uint32_t>(chain_byte_.size());
  chain_byte_.push_back(0);
  has_chain_.push_back(false);
  if (node == kRoot) {
    root_[byte] = created;
  } else if (created == node + 1 && !has_chain_[node]) {
    chain_byte_[node] = byte;
    has_chain_[node] = true;
  } else {
    edges_.insert_or_assign((std::uint64_t{node} << 8) | byte, created);
  }
  return created;
}

KeyAutomaton::KeyAutomaton(const std::vector<std::pair<std::string_view, std::uint32_t>>& keys) {
  // At most a node per byte: reserved at once, so that growing does not double the memory.
  std::size_t bytes = 1;
  for (const auto& [text, value] : keys) bytes += text.size();
  chain_byte_.reserve(bytes);
  has_chain_.reserve(bytes);
  chain_byte_.push_back(0);
  has_chain_.push_back(false);
  // The trie of the reversed keys; `key_` first holds each node's own key.
  std::vector<std::uint32_t> own;
  own.reserve(bytes);
  own.push_back(0);
  struct Edge {
    std::uint32_t parent, node;
    unsigned char byte;
  };
  std::vector<Edge> branches;  // the edges that are not a chain step, to walk the trie
  for (const auto& [text, value] : keys) {
    if (text.empty() || text.size() >= kNone) continue;
    std::uint32_t node = kRoot;
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
      const auto b = static_cast<unsigned char>(*it);
      std::uint32_t next = child(node, b);
      if (next == kNone) {
        // Memory runs out long before, but a wrapped node number must not be the way it ends.
        if (chain_byte_.size() >= kNone) throw std::length_error("too many key bytes");
        next = add_child(node, b);
        own.push_back(0);
        if (node == kRoot || next != node + 1) branches.push_back({node, next, b});
      }
      node = next;
    }
    if (own[node] != 0) continue;
    longest_key_ = std::max(longest_key_, text.size());
    keys_.push_back({static_cast<std::uint32_t>(text.size()), value, node});
    own[node] = static_cast<std::uint32_t>(keys_.size());
  }
  // Suffix links in breadth-first order: a node's link is shallower than it.
  const std::size_t count = chain_byte_.size();
  auto by_parent = [](const Edge& a, const Edge& b) { return a.parent < b.parent; };
  std::sort(branches.begin(), branches.end(), by_parent);
  fail_.assign(count, kRoot);
  key_ = std::move(own);
  std::vector<std::uint32_t> queue;
  queue.reserve(count);
  queue.push_back(kRoot);
  auto visit = [&](std::uint32_t parent, std::uint32_t node, unsigned char byte) {
    if (parent != kRoot) {
      for (std::uint32_t f = fail_[parent];; f = fail_[f]) {
        const std::uint32_t next = child(f, byte);
        if (next != kNone) {
          fail_[node] = next;
          break;
        }
        if (f == kRoot) break;
      }
    }
    if (key_[node] == 0) key_[node] = key_[fail_[node]];
    queue.push_back(node);
  };
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t node = queue[head];
    if (node != kRoot && has_chain_[node]) visit(node, node + 1, chain_byte_[node]);
    const auto range = std::equal_range(branches.begin(), branches.end(), Edge{node, 0, 0}, by_parent);
    for (auto it = range.first; it != range.second; ++it) visit(node, it->node, it->byte);
  }
}

void KeyAutomaton::scan(std::string_view text, std::size_t begin, std::size_t end,
                        std::vector<std::uint32_t>& states, std::uint64_t* steps) const {
  states.resize(end - begin);
  if (begin == end) return;
  // A state is the longest suffix of a key that the text continues with from there: what lies
  // past the longest key beyond `end` cannot change the states before `end`.
  const std::size_t from = std::min(text.size(), end - 1 + std::max<std::size_t>(longest_key_, 1));
  std::uint64_t moves = 0;
  std::uint32_t state = kRoot;
  for (std::size_t s = from; s-- > begin;) {
    const auto b = static_cast<unsigned char>(text[s]);
    if (state == kRoot) {
      // Most bytes of a text leave the root where it is: the quick way.
      ++moves;
      state = root_[b];
      if (s < end) states[s - begin] = state;
      continue;
    }
    for (;;) {
      ++moves;
      const std::uint32_t next = child(state, b);
      if (next != kNone) {
        state = next;
        break;
      }
      if (state == kRoot) break;
      state = fail_[state];
    }
    if (s < end) states[s - begin] = state;
  }
  if (steps != nullptr) *steps += moves;
}

}  // namespace corvane::tokenizer

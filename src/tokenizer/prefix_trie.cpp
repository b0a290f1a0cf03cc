#include "tokenizer/prefix_trie.h"

#include <algorithm>
#include <stdexcept>

namespace corvane::tokenizer {

PrefixTrie::PrefixTrie(const std::vector<std::pair<std::string_view, std::uint32_t>>& keys) {
  root_.fill(kNone);
  std::vector<std::pair<std::string_view, std::uint32_t>> sorted;
  sorted.reserve(keys.size());
  for (const auto& key : keys)
    if (!key.first.empty()) sorted.push_back(key);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The keys [lo, hi) share their first `depth` bytes, the path to `node`. Built from a stack
  // rather than by recursion: a long key would take a frame per byte. A node's children are
  // made together, so that its edges lie side by side.
  struct Group {
    std::uint32_t node;
    std::size_t lo, hi, depth;
  };
  std::vector<Group> pending{{kRoot, 0, sorted.size(), 0}};
  while (!pending.empty()) {
    auto [node, lo, hi, depth] = pending.back();
    pending.pop_back();
    if (lo < hi && sorted[lo].first.size() == depth) {
      nodes_[node].value = sorted[lo].second;
      // The same key again keeps the first value.
      while (lo < hi && sorted[lo].first.size() == depth) ++lo;
    }
    const auto edges_begin = static_cast<std::uint32_t>(labels_.size());
    std::uint32_t count = 0;
    for (std::size_t i = lo; i < hi;) {
      const auto label = static_cast<unsigned char>(sorted[i].first[depth]);
      std::size_t j = i + 1;
      while (j < hi && static_cast<unsigned char>(sorted[j].first[depth]) == label) ++j;
      // Memory runs out long before, but a wrapped node number must not be the way it ends.
      if (nodes_.size() >= kNone) throw std::length_error("too many key bytes");
      const auto created = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
      labels_.push_back(label);
      children_.push_back(created);
      if (node == kRoot) root_[label] = created;
      pending.push_back({created, i, j, depth + 1});
      ++count;
      i = j;
    }
    nodes_[node].edges_begin = edges_begin;
    nodes_[node].edges_count = count;
  }
}

}  // namespace corvane::tokenizer

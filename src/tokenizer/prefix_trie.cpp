#include "tokenizer/prefix_trie.h"

#include <algorithm>

namespace corvane::tokenizer {

PrefixTrie::PrefixTrie(std::vector<std::pair<std::string, std::uint32_t>> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  root_.fill(kNone);
  nodes_.reserve(entries.size() + 1);
  // Depth first with a stack of its own, not by recursion: a key of a megabyte is a path of a
  // million nodes. Children are taken in order, so nodes are numbered in preorder.
  struct Pending {
    std::size_t lo, hi, depth;
    std::uint32_t edge;  // the parent's edge to it (kNone for the root)
  };
  std::vector<Pending> stack{{0, entries.size(), 0, kNone}};
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  while (!stack.empty()) {
    const Pending next = stack.back();
    stack.pop_back();
    const std::uint32_t index = make_node(entries, next.lo, next.hi, next.depth, groups);
    if (next.edge != kNone) {
      children_[next.edge] = index;
      if (next.depth == 1) root_[labels_[next.edge]] = index;
    }
    const std::uint32_t edges_begin = nodes_[index].edges_begin;
    for (std::size_t g = groups.size(); g-- > 0;) {
      stack.push_back({groups[g].first, groups[g].second, next.depth + 1,
                       static_cast<std::uint32_t>(edges_begin + g)});
    }
  }
}

std::uint32_t PrefixTrie::make_node(const std::vector<std::pair<std::string, std::uint32_t>>& keys,
                                    std::size_t lo, std::size_t hi, std::size_t depth,
                                    std::vector<std::pair<std::size_t, std::size_t>>& groups) {
  const auto index = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  if (lo < hi && keys[lo].first.size() == depth) {
    nodes_[index].value = keys[lo].second;
    ++lo;
  }
  // Children, one per distinct next byte; their edges are laid out together.
  groups.clear();
  for (std::size_t i = lo; i < hi;) {
    const unsigned char label = static_cast<unsigned char>(keys[i].first[depth]);
    std::size_t j = i + 1;
    while (j < hi && static_cast<unsigned char>(keys[j].first[depth]) == label) ++j;
    groups.emplace_back(i, j);
    i = j;
  }
  nodes_[index].edges_begin = static_cast<std::uint32_t>(labels_.size());
  nodes_[index].edges_count = static_cast<std::uint32_t>(groups.size());
  for (const auto& [glo, ghi] : groups) {
    labels_.push_back(static_cast<unsigned char>(keys[glo].first[depth]));
    children_.push_back(kNone);
  }
  return index;
}

}  // namespace corvane::tokenizer

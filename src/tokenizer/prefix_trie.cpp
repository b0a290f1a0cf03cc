#include "tokenizer/prefix_trie.h"

#include <algorithm>

namespace corvane::tokenizer {

PrefixTrie::PrefixTrie(std::vector<std::pair<std::string, std::uint32_t>> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  root_.fill(kNone);
  nodes_.reserve(entries.size() + 1);
  build(entries, 0, entries.size(), 0);
}

// Makes the node for the keys [lo, hi), which share their first `depth` bytes.
std::uint32_t PrefixTrie::build(const std::vector<std::pair<std::string, std::uint32_t>>& keys,
                                std::size_t lo, std::size_t hi, std::size_t depth) {
  const auto index = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  if (lo < hi && keys[lo].first.size() == depth) {
    nodes_[index].value = keys[lo].second;
    ++lo;
  }
  // Children, one per distinct next byte; their edges are laid out together first.
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  for (std::size_t i = lo; i < hi;) {
    const unsigned char label = static_cast<unsigned char>(keys[i].first[depth]);
    std::size_t j = i + 1;
    while (j < hi && static_cast<unsigned char>(keys[j].first[depth]) == label) ++j;
    groups.emplace_back(i, j);
    i = j;
  }
  const auto edges_begin = static_cast<std::uint32_t>(labels_.size());
  nodes_[index].edges_begin = edges_begin;
  nodes_[index].edges_count = static_cast<std::uint32_t>(groups.size());
  for (const auto& [glo, ghi] : groups) {
    labels_.push_back(static_cast<unsigned char>(keys[glo].first[depth]));
    children_.push_back(kNone);
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::uint32_t child = build(keys, groups[g].first, groups[g].second, depth + 1);
    children_[edges_begin + g] = child;
    if (index == 0) root_[labels_[edges_begin + g]] = child;
  }
  return index;
}

}  // namespace corvane::tokenizer

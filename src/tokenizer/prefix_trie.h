#pragma once

// A byte trie over vocabulary entries for the models that look up every entry a text starts
// with (Unigram) or the longest one (WordPiece).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::tokenizer {

class PrefixTrie {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // Keys must be unique and not empty.
  explicit PrefixTrie(std::vector<std::pair<std::string, std::uint32_t>> entries);
  PrefixTrie() : PrefixTrie(std::vector<std::pair<std::string, std::uint32_t>>{}) {}

  // Calls f(length, value) for every key that `text` starts with, shortest first.
  template <typename F>
  void for_each_prefix(std::string_view text, F&& f) const {
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      node = child(node, static_cast<unsigned char>(text[i]));
      if (node == kNone) return;
      if (nodes_[node].value != kNone) f(i + 1, nodes_[node].value);
    }
  }

  // The longest key that `text` starts with: {length, value}, or {0, kNone}.
  std::pair<std::size_t, std::uint32_t> longest_prefix(std::string_view text) const {
    std::pair<std::size_t, std::uint32_t> best{0, kNone};
    for_each_prefix(text, [&](std::size_t length, std::uint32_t value) { best = {length, value}; });
    return best;
  }

 private:
  struct Node {
    std::uint32_t value = kNone;
    std::uint32_t edges_begin = 0;
    std::uint32_t edges_count = 0;
  };

  std::uint32_t child(std::uint32_t node, unsigned char label) const {
    if (node == 0) return root_[label];
    const Node& n = nodes_[node];
    const unsigned char* labels = labels_.data() + n.edges_begin;
    for (std::uint32_t k = 0; k < n.edges_count; ++k) {
      if (labels[k] == label) return children_[n.edges_begin + k];
      if (labels[k] > label) break;
    }
    return kNone;
  }

  // Makes the node for the keys [lo, hi), which share their first `depth` bytes, with its edges;
  // `groups` gets the key range of each child.
  std::uint32_t make_node(const std::vector<std::pair<std::string, std::uint32_t>>& keys,
                          std::size_t lo, std::size_t hi, std::size_t depth,
                          std::vector<std::pair<std::size_t, std::size_t>>& groups);

  std::vector<Node> nodes_;
  std::vector<unsigned char> labels_;  // edge labels, sorted within each node
  std::vector<std::uint32_t> children_;
  std::array<std::uint32_t, 256> root_{};  // the root's children by byte
};

}  // namespace corvane::tokenizer

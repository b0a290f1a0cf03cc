#include "grammar/token_trie.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace corvane::grammar {

TokenTrie::TokenTrie(const TokenEnv& env) {
  std::vector<std::pair<std::string_view, TokenId>> tokens;
  for (std::size_t i = 0; i < env.vocab_size(); ++i) {
    const auto id = static_cast<TokenId>(i);
    const std::string_view bytes = env.bytes(id);
    if (!bytes.empty()) tokens.emplace_back(bytes, id);
  }
  std::sort(tokens.begin(), tokens.end());

  nodes_.push_back(Node{});
  std::vector<std::uint32_t> path{0};  // node index per depth of the current string
  std::string_view previous;
  for (const auto& [bytes, id] : tokens) {
    std::size_t common = 0;
    const std::size_t limit = std::min(previous.size(), bytes.size());
    while (common < limit && previous[common] == bytes[common]) ++common;
    while (path.size() > common + 1) {
      nodes_[path.back()].end = static_cast<std::uint32_t>(nodes_.size());
      path.pop_back();
    }
    for (std::size_t d = common; d < bytes.size(); ++d) {
      Node node;
      node.depth = static_cast<std::uint32_t>(d + 1);
      node.byte = static_cast<std::uint8_t>(bytes[d]);
      node.id_begin = node.id_end = static_cast<std::uint32_t>(ids_.size());
      path.push_back(static_cast<std::uint32_t>(nodes_.size()));
      nodes_.push_back(node);
    }
    Node& leaf = nodes_[path.back()];
    if (leaf.id_begin == leaf.id_end) leaf.id_begin = static_cast<std::uint32_t>(ids_.size());
    ids_.push_back(id);
    leaf.id_end = static_cast<std::uint32_t>(ids_.size());
    max_depth_ = std::max(max_depth_, bytes.size());
    previous = bytes;
  }
  while (!path.empty()) {
    nodes_[path.back()].end = static_cast<std::uint32_t>(nodes_.size());
    path.pop_back();
  }
}

}  // namespace corvane::grammar

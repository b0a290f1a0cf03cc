/*
 * Builds the flat preorder trie that the header's walks read. Each constructor collects (bytes,
 * id) pairs, and build sorts them and appends nodes in one pass, keeping the current string's path
 * as a stack. Each node records the index after its subtree, so a walk skips a subtree by jumping
 * there. The ids ending at a node are contiguous in ids_, starting at id_begin_.
 */
#include "grammar/token_trie.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::grammar {

TokenTrie::TokenTrie(const TokenEnv& env) : TokenTrie(env, std::vector<std::uint8_t>(env.vocab_size(), 1)) {}

TokenTrie::TokenTrie(const TokenEnv& env, const std::vector<std::uint8_t>& keep) {
  std::vector<std::pair<std::string_view, TokenId>> tokens;
  for (std::size_t i = 0; i < env.vocab_size(); ++i) {
    // Ids past the end of keep are left out as well.
    if (i >= keep.size() || keep[i] == 0) continue;
    const auto id = static_cast<TokenId>(i);
    const std::string_view bytes = env.bytes(id);
    // Node depth is 16 bits, so tokens over 65535 bytes are dropped.
    if (!bytes.empty() && bytes.size() <= 0xFFFF) tokens.emplace_back(bytes, id);
  }
  build(std::move(tokens), env.vocab_size());
}

TokenTrie::TokenTrie(const TokenEnv& env, const std::array<std::uint8_t, 256>& byte_map) {
  std::string mapped;
  std::vector<std::size_t> offsets;
  std::vector<TokenId> ids;
  for (std::size_t i = 0; i < env.vocab_size(); ++i) {
    const std::string_view bytes = env.bytes(static_cast<TokenId>(i));
    if (bytes.empty() || bytes.size() > 0xFFFF) continue;
    offsets.push_back(mapped.size());
    ids.push_back(static_cast<TokenId>(i));
    // All mapped bytes go into one string that is cut into views only after the loop. Growing it
    // earlier could move the data under views already taken.
    for (char c : bytes) mapped.push_back(static_cast<char>(byte_map[static_cast<std::uint8_t>(c)]));
  }
  offsets.push_back(mapped.size());
  std::vector<std::pair<std::string_view, TokenId>> tokens;
  tokens.reserve(ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k)
    tokens.emplace_back(std::string_view(mapped).substr(offsets[k], offsets[k + 1] - offsets[k]), ids[k]);
  build(std::move(tokens), env.vocab_size());
}

void TokenTrie::build(std::vector<std::pair<std::string_view, TokenId>> tokens, std::size_t vocab_size) {
  // Pairs sort by bytes then id: a prefix precedes its extensions, as preorder needs, and equal
  // strings sit together with ascending ids.
  std::sort(tokens.begin(), tokens.end());

  nodes_.push_back(Node{});
  id_begin_.push_back(0);
  std::vector<std::uint32_t> counts{0};
  std::vector<std::uint32_t> path{0};  // node index per depth of the current string
  std::string_view previous;
  for (const auto& [bytes, id] : tokens) {
    std::size_t common = 0;
    const std::size_t limit = std::min(previous.size(), bytes.size());
    while (common < limit && previous[common] == bytes[common]) ++common;
    // Example: after "abc", the string "abd" shares 2 bytes. The path [root,a,b,c] is popped to
    // [root,a,b], closing c with end = current node count, and then d is appended at depth 3.
    while (path.size() > common + 1) {
      nodes_[path.back()].end = static_cast<std::uint32_t>(nodes_.size());
      path.pop_back();
    }
    for (std::size_t d = common; d < bytes.size(); ++d) {
      Node node;
      node.depth = static_cast<std::uint16_t>(d + 1);
      node.byte = static_cast<std::uint8_t>(bytes[d]);
      path.push_back(static_cast<std::uint32_t>(nodes_.size()));
      nodes_.push_back(node);
      // A new node's ids start at the current end of ids_. Only the deepest new node gets the
      // token pushed just below, and intermediate nodes keep a count of 0.
      id_begin_.push_back(static_cast<std::uint32_t>(ids_.size()));
      counts.push_back(0);
    }
    // Equal byte strings are adjacent after the sort, so a node's ids are contiguous.
    ++counts[path.back()];
    ids_.push_back(id);
    max_depth_ = std::max(max_depth_, bytes.size());
    previous = bytes;
  }
  // The root is closed too, getting end = node count.
  while (!path.empty()) {
    nodes_[path.back()].end = static_cast<std::uint32_t>(nodes_.size());
    path.pop_back();
  }
  // Nodes that end no token keep vocab_size as their first id. walk_mask's unconditional set then
  // lands on the spare bit, which reset_spare clears.
  first_id_.assign(nodes_.size(), static_cast<std::uint32_t>(vocab_size));
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (counts[i] > 0) first_id_[i] = ids_[id_begin_[i]];
    // Counts of 255 or more store the marker and go to many_ids_. That list is sorted by node
    // because nodes are scanned in order.
    if (counts[i] >= kManyIds) {
      nodes_[i].ids = kManyIds;
      many_ids_.emplace_back(static_cast<std::uint32_t>(i), counts[i]);
    } else {
      nodes_[i].ids = static_cast<std::uint8_t>(counts[i]);
    }
  }
}

// Binary search by node. Callers only ask for nodes marked kManyIds, which build recorded here.
std::uint32_t TokenTrie::many_ids(std::size_t node) const {
  const auto it = std::lower_bound(many_ids_.begin(), many_ids_.end(),
                                   std::make_pair(static_cast<std::uint32_t>(node), std::uint32_t{0}));
  return it->second;
}

}  // namespace corvane::grammar

#include "kv/prefix_cache.h"

#include <utility>

namespace corvane::kv {

PrefixCache::~PrefixCache() { destroy(std::move(root_)); }

// The source gets its new empty root before anything is taken from it: a failed allocation
// leaves both as they were.
PrefixCache::PrefixCache(PrefixCache&& other)
    : root_(std::exchange(other.root_, std::make_unique<Node>())),
      clock_(other.clock_),
      max_retained_pages_(other.max_retained_pages_),
      retained_pages_(std::exchange(other.retained_pages_, 0)),
      entries_(std::move(other.entries_)) {
  other.entries_.clear();
}

PrefixCache& PrefixCache::operator=(PrefixCache&& other) noexcept {
  if (this == &other) return *this;
  // The roots change places, so neither side needs a new one; the source then drops what was
  // ours.
  std::swap(root_, other.root_);
  std::swap(entries_, other.entries_);
  clock_ = other.clock_;
  max_retained_pages_ = other.max_retained_pages_;
  retained_pages_ = std::exchange(other.retained_pages_, 0);
  other.entries_.clear();
  for (auto& [token, child] : other.root_->children) destroy(std::move(child));
  other.root_->children.clear();
  other.root_->pages.clear();
  other.root_->retained = false;
  return *this;
}

void PrefixCache::destroy(std::unique_ptr<Node> top) noexcept {
  // Depth first through the parent links: a node goes once its children have, and the walk
  // itself takes no memory.
  Node* const first = top.release();
  Node* node = first;
  while (node != nullptr) {
    if (!node->children.empty()) {
      const auto it = node->children.begin();
      Node* child = it->second.release();
      node->children.erase(it);
      if (child != nullptr) {
        child->parent = node;
        node = child;
      }
      continue;
    }
    Node* const up = node == first ? nullptr : node->parent;
    delete node;
    node = up;
  }
}

void PrefixCache::stamp_path(Node* node, std::uint64_t now) {
  for (; node != nullptr && node != root_.get(); node = node->parent) node->last_access = now;
}

PrefixCache::Node* PrefixCache::record(std::span<const std::uint32_t> tokens,
                                       std::span<const std::uint32_t> pages, bool retained,
                                       PageTable* table) {
  const std::uint64_t now = clock_ + 1;
  Node* node = root_.get();
  std::size_t depth = 0;
  for (; depth < tokens.size(); ++depth) {
    auto it = node->children.find(tokens[depth]);
    if (it == node->children.end()) break;
    node = it->second.get();
  }
  if (tokens.empty() || pages.empty()) {
    // Nothing to record (the empty run never is): a run recorded at these tokens is dropped.
    clock_ = now;
    stamp_path(node, now);
    if (depth == tokens.size() && node != root_.get()) drop_entry(node, table);
    return tokens.empty() ? node : nullptr;
  }
  // Whatever allocates is made aside first: the missing branch of the trie, the page list, the
  // entry and the branch's link. What follows them cannot fail, so an exception leaves the
  // cache as it was.
  struct Aside {
    std::unique_ptr<Node> branch;
    ~Aside() { destroy(std::move(branch)); }
  } aside;
  Node* leaf = node;
  for (std::size_t i = depth; i < tokens.size(); ++i) {
    auto child = std::make_unique<Node>();
    child->parent = leaf;
    child->token = tokens[i];
    child->last_access = now;
    Node* const next = child.get();
    if (i == depth) {
      aside.branch = std::move(child);
    } else {
      leaf->children.emplace(tokens[i], std::move(child));
    }
    leaf = next;
  }
  std::vector<std::uint32_t> list(pages.begin(), pages.end());
  const bool new_entry = entries_.insert(leaf).second;
  if (aside.branch) {
    try {
      node->children.try_emplace(tokens[depth]).first->second = std::move(aside.branch);
    } catch (...) {
      if (new_entry) entries_.erase(leaf);
      throw;
    }
  }
  clock_ = now;
  stamp_path(node, now);
  if (leaf->retained) {
    if (table != nullptr) {
      for (std::uint32_t id : leaf->pages) table->release_page(id);
    }
    retained_pages_ -= leaf->pages.size();
  }
  leaf->pages.swap(list);
  leaf->retained = retained;
  if (retained) retained_pages_ += leaf->pages.size();
  leaf->recorded_at = now;
  return leaf;
}

PrefixMatch PrefixCache::insert(std::span<const std::uint32_t> tokens,
                                std::span<const std::uint32_t> pages) {
  PrefixMatch recorded{{pages.begin(), pages.end()}, tokens.size()};
  record(tokens, pages, false, nullptr);
  return recorded;
}

PrefixMatch PrefixCache::insert_retained(std::span<const std::uint32_t> tokens,
                                         std::span<const std::uint32_t> pages, PageTable& table) {
  // Only pages the table knows and someone holds can be retained; the others are left out of
  // the recorded list so the cache never releases a reference it did not take.
  std::vector<std::uint32_t> held;
  held.reserve(pages.size());
  for (std::uint32_t id : pages) {
    if (table.retain_page(id)) held.push_back(id);
  }
  const auto give_back = [&] {
    for (std::uint32_t id : held) table.release_page(id);
  };
  if (tokens.empty()) {
    give_back();
  } else {
    try {
      record(tokens, held, true, &table);
    } catch (...) {
      give_back();
      throw;
    }
  }
  evict_to(max_retained_pages_, table);
  return PrefixMatch{std::move(held), tokens.size()};
}

PrefixCache::Node* PrefixCache::find(std::span<const std::uint32_t> tokens) const {
  Node* node = root_.get();
  for (std::uint32_t token : tokens) {
    auto it = node->children.find(token);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

const std::vector<std::uint32_t>* PrefixCache::recorded_pages(std::span<const std::uint32_t> tokens) const {
  const Node* node = find(tokens);
  return node == nullptr || node == root_.get() || node->pages.empty() ? nullptr : &node->pages;
}

PrefixMatch PrefixCache::lookup(std::span<const std::uint32_t> tokens) const {
  PrefixMatch best;
  const Node* node = root_.get();
  std::uint64_t depth = 0;
  for (std::uint32_t token : tokens) {
    auto it = node->children.find(token);
    if (it == node->children.end()) break;
    node = it->second.get();
    ++depth;
    if (!node->pages.empty()) {
      best.pages = node->pages;
      best.matched = depth;
    }
  }
  return best;
}

PrefixMatch PrefixCache::match_and_retain(std::span<const std::uint32_t> tokens,
                                          PageTable& table) {
  Node* node = root_.get();
  Node* matched_node = nullptr;
  std::uint64_t depth = 0;
  std::uint64_t matched = 0;
  for (std::uint32_t token : tokens) {
    auto it = node->children.find(token);
    if (it == node->children.end()) break;
    node = it->second.get();
    ++depth;
    if (!node->pages.empty()) {
      matched_node = node;
      matched = depth;
    }
  }
  // The copy first: a failed allocation leaves nothing taken or stamped.
  PrefixMatch match;
  if (matched_node != nullptr) match = PrefixMatch{matched_node->pages, matched};
  stamp_path(node, ++clock_);
  if (matched_node == nullptr) return match;
  ++matched_node->use_count;
  for (std::uint32_t id : match.pages) table.retain_page(id);
  return match;
}

std::vector<std::uint32_t> PrefixCache::release_match(std::span<const std::uint32_t> tokens,
                                                      const PrefixMatch& match, PageTable& table) {
  if (match.matched == 0 || match.matched > tokens.size()) return {};
  Node* node = find(tokens.first(match.matched));
  if (node == nullptr || node->use_count == 0) return {};
  --node->use_count;
  // The node's list may have been replaced since the match: the match's own pages carry its
  // references, and releasing the node's instead would drop references the cache still needs.
  for (std::uint32_t id : match.pages) table.release_page(id);
  // A run dropped while the match was out leaves an empty node behind.
  if (node->use_count == 0 && node->pages.empty()) drop_entry(node, &table);
  return match.pages;
}

std::vector<std::uint32_t> PrefixCache::remove(std::span<const std::uint32_t> tokens,
                                               PageTable* table) {
  Node* node = find(tokens);
  if (node == nullptr || node == root_.get()) return {};
  // The list is moved out, not copied: dropping a run takes no memory.
  std::vector<std::uint32_t> pages = std::move(node->pages);
  node->pages.clear();
  if (node->retained) {
    if (table != nullptr) {
      for (std::uint32_t id : pages) table->release_page(id);
    }
    retained_pages_ -= pages.size();
    node->retained = false;
  }
  drop_entry(node, table);
  return pages;
}

void PrefixCache::drop_entry(Node* node, PageTable* table) {
  if (node->retained) {
    if (table != nullptr) {
      for (std::uint32_t id : node->pages) table->release_page(id);
    }
    retained_pages_ -= node->pages.size();
    node->retained = false;
  }
  node->pages.clear();
  entries_.erase(node);
  while (node != root_.get() && node->pages.empty() && node->children.empty() &&
         node->use_count == 0) {
    Node* parent = node->parent;
    parent->children.erase(node->token);  // destroys node
    node = parent;
  }
}

std::uint64_t PrefixCache::evict_to(std::uint64_t max_pages, PageTable& table) {
  while (retained_pages_ > max_pages) {
    Node* victim = nullptr;
    for (Node* entry : entries_) {
      // A run with a match outstanding stays until the match is given back.
      if (!entry->retained || entry->use_count > 0) continue;
      if (victim == nullptr || entry->last_access < victim->last_access ||
          (entry->last_access == victim->last_access && entry->recorded_at < victim->recorded_at)) {
        victim = entry;
      }
    }
    if (victim == nullptr) break;
    drop_entry(victim, &table);
  }
  return retained_pages_;
}

}  // namespace corvane::kv

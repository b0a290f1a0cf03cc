#include "kv/prefix_cache.h"

#include <utility>

namespace corvane::kv {

PrefixCache::~PrefixCache() { destroy(std::move(root_)); }

PrefixCache::PrefixCache(PrefixCache&& other) noexcept
    : root_(std::exchange(other.root_, std::make_unique<Node>())),
      clock_(other.clock_),
      max_retained_pages_(other.max_retained_pages_),
      retained_pages_(std::exchange(other.retained_pages_, 0)),
      entries_(std::move(other.entries_)) {
  other.entries_.clear();
}

PrefixCache& PrefixCache::operator=(PrefixCache&& other) noexcept {
  if (this == &other) return *this;
  destroy(std::exchange(root_, std::exchange(other.root_, std::make_unique<Node>())));
  clock_ = other.clock_;
  max_retained_pages_ = other.max_retained_pages_;
  retained_pages_ = std::exchange(other.retained_pages_, 0);
  entries_ = std::move(other.entries_);
  other.entries_.clear();
  return *this;
}

void PrefixCache::destroy(std::unique_ptr<Node> node) {
  std::vector<std::unique_ptr<Node>> pending;
  if (node) pending.push_back(std::move(node));
  while (!pending.empty()) {
    std::unique_ptr<Node> current = std::move(pending.back());
    pending.pop_back();
    for (auto& [token, child] : current->children) pending.push_back(std::move(child));
    // `current` goes here with only empty child pointers left.
  }
}

PrefixCache::Node* PrefixCache::record(std::span<const std::uint32_t> tokens,
                                       std::span<const std::uint32_t> pages, bool retained,
                                       PageTable* table) {
  ++clock_;
  Node* node = root_.get();
  for (std::uint32_t token : tokens) {
    auto& child = node->children[token];
    if (!child) {
      child = std::make_unique<Node>();
      child->parent = node;
      child->token = token;
    }
    child->last_access = clock_;
    node = child.get();
  }
  if (node == root_.get()) return node;  // the empty run is never recorded
  if (node->retained) {
    if (table != nullptr) {
      for (std::uint32_t id : node->pages) table->release_page(id);
    }
    retained_pages_ -= node->pages.size();
  }
  node->pages.assign(pages.begin(), pages.end());
  node->retained = retained && !pages.empty();
  if (node->retained) retained_pages_ += node->pages.size();
  if (pages.empty()) {
    drop_entry(node, table);
    return nullptr;
  }
  node->recorded_at = clock_;
  entries_.insert(node);
  return node;
}

PrefixMatch PrefixCache::insert(std::span<const std::uint32_t> tokens,
                                std::span<const std::uint32_t> pages) {
  record(tokens, pages, false, nullptr);
  return PrefixMatch{{pages.begin(), pages.end()}, tokens.size()};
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
  if (!tokens.empty()) {
    record(tokens, held, true, &table);
  } else {
    for (std::uint32_t id : held) table.release_page(id);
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
  ++clock_;
  Node* node = root_.get();
  Node* matched_node = nullptr;
  std::uint64_t depth = 0;
  std::uint64_t matched = 0;
  for (std::uint32_t token : tokens) {
    auto it = node->children.find(token);
    if (it == node->children.end()) break;
    node = it->second.get();
    node->last_access = clock_;
    ++depth;
    if (!node->pages.empty()) {
      matched_node = node;
      matched = depth;
    }
  }
  if (matched_node == nullptr) return {};
  // The copy first: a failed allocation leaves nothing taken.
  PrefixMatch match{matched_node->pages, matched};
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
  std::vector<std::uint32_t> pages = node->pages;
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

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kv/page_table.h"

// Remembers which KV pages hold already computed token runs, so a prompt that begins with such
// a run reuses its pages. A trie over token ids; each recorded run ends at a node holding the
// run's page list.
namespace corvane::kv {

struct PrefixMatch {
  std::vector<std::uint32_t> pages;
  std::uint64_t matched = 0;  // depth of the matched node in tokens; 0 when nothing matched
  bool operator==(const PrefixMatch&) const = default;
};

class PrefixCache {
 public:
  // Page references the cache may hold through insert_retained before it evicts the least
  // recently used runs.
  static constexpr std::uint64_t kDefaultMaxRetainedPages = 512;

  explicit PrefixCache(std::uint64_t max_retained_pages = kDefaultMaxRetainedPages)
      : max_retained_pages_(max_retained_pages) {}
  ~PrefixCache();
  PrefixCache(PrefixCache&&);
  PrefixCache& operator=(PrefixCache&&) noexcept;

  // Records a run without touching reference counts. Replacing a run recorded with
  // insert_retained needs the table: use insert_retained for caches that hold references.
  PrefixMatch insert(std::span<const std::uint32_t> tokens, std::span<const std::uint32_t> pages);
  // Retains every known page, then records the run; the cache holds one reference per page for
  // as long as the run stays. A run recorded before at the same tokens gives its references
  // back. Then the least recently used runs are evicted (their references released) until the
  // cache is within its bound. A failed allocation (std::bad_alloc) leaves the cache and the
  // references as they were; so does one in insert.
  PrefixMatch insert_retained(std::span<const std::uint32_t> tokens,
                              std::span<const std::uint32_t> pages, PageTable& table);
  // The pages of the run recorded at exactly `tokens`; null when there is none. Changes nothing.
  const std::vector<std::uint32_t>* recorded_pages(std::span<const std::uint32_t> tokens) const;
  // The longest recorded prefix of `tokens`; changes nothing.
  PrefixMatch lookup(std::span<const std::uint32_t> tokens) const;
  // Like lookup; also stamps the path, counts a use of the matched run and retains its pages.
  PrefixMatch match_and_retain(std::span<const std::uint32_t> tokens, PageTable& table);
  // Gives back one match taken by match_and_retain: releases exactly the pages the match
  // retained (the run may have been recorded again since) and returns them; an empty list when
  // the match is empty, reaches beyond the tokens, names no recorded node, or was given back.
  std::vector<std::uint32_t> release_match(std::span<const std::uint32_t> tokens,
                                           const PrefixMatch& match, PageTable& table);
  // Drops the run recorded at exactly `tokens` and returns its pages, releasing the cache's
  // references when it holds them (`table` must then be given). Allocates nothing.
  std::vector<std::uint32_t> remove(std::span<const std::uint32_t> tokens, PageTable* table);

  // Evicts the least recently used runs (releasing their references) until the cache holds at
  // most `max_pages` references; runs with a match outstanding stay. Returns what it holds then.
  std::uint64_t evict_to(std::uint64_t max_pages, PageTable& table);

  std::uint64_t retained_page_count() const { return retained_pages_; }
  std::size_t entry_count() const { return entries_.size(); }
  std::uint64_t max_retained_pages() const { return max_retained_pages_; }

 private:
  struct Node {
    std::vector<std::uint32_t> pages;
    bool retained = false;  // the cache holds one reference per page of `pages`
    std::unordered_map<std::uint32_t, std::unique_ptr<Node>> children;
    std::uint64_t use_count = 0;
    std::uint64_t last_access = 0;
    std::uint64_t recorded_at = 0;  // clock of the insert that recorded the run; breaks LRU ties
    Node* parent = nullptr;
    std::uint32_t token = 0;
  };

  Node* record(std::span<const std::uint32_t> tokens, std::span<const std::uint32_t> pages,
               bool retained, PageTable* table);
  Node* find(std::span<const std::uint32_t> tokens) const;
  // Stamps `node` and its ancestors below the root as used at `now`.
  void stamp_path(Node* node, std::uint64_t now);
  // Clears the node's run (releasing held references) and prunes empty nodes above it.
  void drop_entry(Node* node, PageTable* table);
  // Frees a subtree without recursion (a run of a million tokens is a chain a million deep) and
  // without allocating, so it also serves the unwinding of a failed insert.
  static void destroy(std::unique_ptr<Node> node) noexcept;

  std::unique_ptr<Node> root_ = std::make_unique<Node>();
  std::uint64_t clock_ = 0;
  std::uint64_t max_retained_pages_;
  std::uint64_t retained_pages_ = 0;
  std::unordered_set<Node*> entries_;
};

}  // namespace corvane::kv

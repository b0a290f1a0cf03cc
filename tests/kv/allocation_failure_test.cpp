// The KV structures that outlive a request (page table, paged cache, prefix cache, tiered
// connector store) change commit-or-rollback: with any one allocation of an operation failing,
// the structure is left as it was, with every page reference held by someone who lists it, and
// is whole for the next operation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/failure_sweep.h"
#include "kv/local_tiered.h"
#include "kv/paged_cache.h"
#include "kv/prefix_cache.h"

namespace corvane::kv {
namespace {

using test_support::sweep_allocation_failures;
using Ids = std::vector<std::uint32_t>;
const PageTier kDevice = PageTier::device(0);

std::string render(const Ids& ids) {
  std::string out = "[";
  for (std::uint32_t id : ids) out += std::to_string(id) + " ";
  return out + "]";
}

// Reference count and tier of every page, and the free and resident counts.
std::string pages_of(const PageTable& table, std::uint32_t ids) {
  std::string out;
  for (std::uint32_t id = 0; id < ids; ++id) {
    const KvPage* page = table.page(id);
    if (page == nullptr) continue;
    out += std::to_string(id) + ":" + std::to_string(page->refcount) + (page->tier.is_device() ? "d " : "h ");
  }
  return out + "free " + std::to_string(table.free_page_count(kDevice)) + "+" +
         std::to_string(table.free_page_count(PageTier::host())) + " resident " +
         std::to_string(table.resident_page_count());
}

// --- Prefix cache over a page table ---

// Eight pages held once each, as finished sequences hold them, and three recorded runs.
struct PrefixWorld {
  PageTable table{4, 8};
  PrefixCache cache;
  std::vector<Ids> probes{{1, 2, 3, 4, 5, 6, 7}, {1, 2, 9, 9}, {1, 2, 3, 10, 11, 12, 13, 14}, {7, 7}, {7, 8, 9},
                          {1, 2, 3},             {1},          {20, 21, 22, 23, 24, 25}};

  explicit PrefixWorld(std::uint64_t max_retained) : cache(max_retained) {
    for (int i = 0; i < 8; ++i) table.allocate_page(kDevice);
    cache.insert_retained(Ids{1, 2, 3, 4, 5, 6}, Ids{0, 1}, table);
    cache.insert_retained(Ids{1, 2, 9}, Ids{2}, table);
    cache.insert(Ids{7, 7}, Ids{5});
  }

  std::string state() const {
    std::string out = pages_of(table, 8) + " retained " + std::to_string(cache.retained_page_count()) +
                      " entries " + std::to_string(cache.entry_count());
    for (const Ids& probe : probes) {
      const PrefixMatch match = cache.lookup(probe);
      out += " " + render(match.pages) + "@" + std::to_string(match.matched);
    }
    return out;
  }
};

struct PrefixCase {
  std::string name;
  std::uint64_t max_retained;
  std::function<void(PrefixWorld&)> op;
};

TEST(AllocationFailure, APrefixCacheOperationLeavesTheCacheAndItsReferencesAsTheyWere) {
  const std::vector<PrefixCase> cases = {
      {"a new branch below a recorded run", 64,
       [](PrefixWorld& w) { w.cache.insert_retained(Ids{1, 2, 3, 10, 11, 12, 13, 14}, Ids{3, 4}, w.table); }},
      {"a new run at an inner node", 64, [](PrefixWorld& w) { w.cache.insert_retained(Ids{1, 2, 3}, Ids{6}, w.table); }},
      {"a run recorded again with other pages", 64,
       [](PrefixWorld& w) { w.cache.insert_retained(Ids{1, 2, 3, 4, 5, 6}, Ids{0, 6}, w.table); }},
      {"a new run that evicts", 3,
       [](PrefixWorld& w) { w.cache.insert_retained(Ids{20, 21, 22, 23, 24, 25}, Ids{6, 7}, w.table); }},
      {"a run without references", 64, [](PrefixWorld& w) { w.cache.insert(Ids{7, 8, 9}, Ids{5}); }},
      // The expected match is made before the sweep arms a failure: made beside the call, its
      // allocation could fail after the call has taken its references.
      {"a match", 64,
       [tokens = Ids{1, 2, 3, 4, 5, 6, 7}, expected = PrefixMatch{{0, 1}, 6}](PrefixWorld& w) {
         const PrefixMatch match = w.cache.match_and_retain(tokens, w.table);
         EXPECT_EQ(match, expected);
       }},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t allocations = sweep_allocation_failures([&] { return PrefixWorld(c.max_retained); },
                                                                [&](PrefixWorld& w) {
                                                                  c.op(w);
                                                                  return true;
                                                                });
    EXPECT_GT(allocations, 0u);
  }
}

// After failures in every allocation of a long new branch, the cache still gives back all it
// holds: no page reference is left to nobody and no empty link is left in the trie.
TEST(AllocationFailure, APrefixCacheThatFailedGivesEveryReferenceBack) {
  PageTable table(4, 4);
  for (int i = 0; i < 4; ++i) table.allocate_page(kDevice);
  PrefixCache cache;
  Ids tokens;
  for (std::uint32_t t = 0; t < 40; ++t) tokens.push_back(t);
  std::uint64_t failures = 0;
  for (std::uint64_t n = 1;; ++n) {
    test_support::fail_nth_allocation(n);
    try {
      tokens.back() = 1000 + static_cast<std::uint32_t>(n);  // a fresh run each time
      cache.insert_retained(tokens, Ids{0, 1, 2}, table);
    } catch (const std::bad_alloc&) {
      ++failures;
    }
    const bool failed = !test_support::allocation_failure_pending();
    test_support::fail_nth_allocation(0);
    if (!failed) break;
  }
  EXPECT_GT(failures, 0u);
  EXPECT_EQ(cache.match_and_retain(tokens, table).matched, tokens.size());
  cache.release_match(tokens, PrefixMatch{{0, 1, 2}, tokens.size()}, table);
  cache.evict_to(0, table);
  EXPECT_EQ(cache.retained_page_count(), 0u);
  EXPECT_EQ(cache.entry_count(), 0u);
  for (std::uint32_t id = 0; id < 4; ++id) EXPECT_EQ(table.page(id)->refcount, 1u) << "page " << id;
}

// --- Page table and paged cache ---

// Sequence 0 holds three tokens in two pages of two slots, its last page shared with a holder
// outside (a prefix cache); sequence 1 holds one page; the table has room for six pages.
struct PagedWorld {
  PagedKvCache cache = PagedKvCache::with_tensor_storage(2, KvStorageDtype::F32, {{1, 2}}, 6);
  std::uint32_t shared = 0;

  PagedWorld() {
    const std::uint64_t a = cache.create_sequence();
    const std::uint64_t b = cache.create_sequence();
    EXPECT_TRUE(cache.reserve_tokens(a, 3));
    EXPECT_TRUE(cache.reserve_tokens(b, 1));
    shared = cache.table().sequence_pages(a)->back();
    cache.table().retain_page(shared);
  }

  // What the books show whichever pages an operation took: a page's references are the lists
  // that hold it and the outside holder's, free and resident pages add up to the table, and
  // each sequence keeps its length. (A sequence belongs to one request: one that failed while it
  // grew may keep a page taken for the growth, listed, or a private copy of its shared page.)
  std::string state() const {
    const PageTable& table = cache.table();
    std::string out = table.free_page_count(kDevice) + table.resident_page_count() == table.capacity()
                          ? "every page free or in use"
                          : "pages neither free nor in use";
    for (std::uint32_t id = 0; id < table.capacity(); ++id) {
      std::uint32_t listed = id == shared ? 1 : 0;
      for (std::uint64_t seq = 0; seq < 4; ++seq) {
        if (const Ids* pages = table.sequence_pages(seq)) listed += std::count(pages->begin(), pages->end(), id);
      }
      if (table.page(id)->refcount != listed) {
        out += " page " + std::to_string(id) + " has " + std::to_string(table.page(id)->refcount) +
               " references and " + std::to_string(listed) + " holders";
      }
    }
    for (std::uint64_t seq = 0; seq < 4; ++seq) {
      if (table.has_sequence(seq)) out += " seq" + std::to_string(seq) + " len " + std::to_string(*table.sequence_len(seq));
    }
    return out;
  }
};

TEST(AllocationFailure, APageTableOperationLeavesEveryPageWithItsHolders) {
  const std::vector<std::pair<std::string, std::function<bool(PagedWorld&)>>> cases = {
      {"a growth that copies a shared page and takes a new one",
       [](PagedWorld& w) { return w.cache.reserve_tokens(0, 3).has_value(); }},
      {"a new sequence", [](PagedWorld& w) { return w.cache.create_sequence() == 2; }},
      {"a release of the last reference",
       [](PagedWorld& w) {
         w.cache.table().release_page(w.shared);
         return w.cache.release_sequence(0).has_value();
       }},
  };
  for (const auto& [name, op] : cases) {
    SCOPED_TRACE(name);
    sweep_allocation_failures([] { return PagedWorld(); }, op);
  }
}

// A full table hands out a page by demoting the least recently used one: a failure while it
// makes the new page's record demotes nothing.
struct FullTableWorld {
  PageTable table{2, 3};
  FullTableWorld() {
    for (int i = 0; i < 3; ++i) table.allocate_page(kDevice);
  }
  std::string state() const { return pages_of(table, 8); }
};

TEST(AllocationFailure, APageFromAFullTableIsTakenWholeOrNotAtAll) {
  const std::uint64_t allocations =
      sweep_allocation_failures([] { return FullTableWorld(); },
                                [](FullTableWorld& w) { return w.table.allocate_page(kDevice) == 3u; });
  EXPECT_GT(allocations, 0u);
}

// --- Tiered connector store ---

KvConnectorKey key(std::uint64_t hash, std::uint64_t model_id = 0) { return {"model", model_id, 1, hash, 0, 32}; }

KvStoreRequest request(const KvConnectorKey& k) {
  KvPayload payload{{{std::vector<float>(64, 1.0f), std::vector<float>(64, -1.0f)}}, 1, 32, 1, 2};
  return {k, std::move(payload), Ids(32, 7), std::nullopt, 1};
}

// A hot tier of four pages of 16 tokens, full with two chunks of two pages each.
struct TieredWorld {
  std::shared_ptr<LocalTiered> store;
  std::vector<KvConnectorKey> keys{key(1), key(2), key(3), key(1, std::uint64_t{1} << 32)};

  explicit TieredWorld(std::uint64_t max_indexed_pages) {
    LocalTieredConfig config;
    config.hot_page_tokens = 16;
    config.hot_pages = 4;
    config.max_indexed_pages = max_indexed_pages;
    store = *LocalTiered::create(config);
    EXPECT_TRUE(store->store(request(key(1))).run());
    EXPECT_TRUE(store->store(request(key(2))).run());
  }

  std::string state() const {
    std::string out = "chunks " + std::to_string(store->indexed_chunks()) + " pages " +
                      std::to_string(store->indexed_pages()) + " refs";
    for (std::uint32_t id = 0; id < 8; ++id) out += " " + std::to_string(store->page_refcount(id));
    for (const KvConnectorKey& k : keys) {
      const auto found = store->lookup(k).run();
      if (!found) return out + " " + found.error().to_string();
      out += found->kind() == LookupResult::Kind::Hot    ? " hot" + render(found->pages())
             : found->kind() == LookupResult::Kind::Cold ? " cold"
                                                         : " miss";
    }
    return out;
  }
};

TEST(AllocationFailure, AConnectorStoreOperationLeavesTheStoreAsItWas) {
  struct Case {
    std::string name;
    std::uint64_t max_indexed_pages;
    std::function<bool(TieredWorld&)> op;
  };
  const std::vector<Case> cases = {
      {"a store that evicts hot pages", 100, [](TieredWorld& w) { return w.store->store(request(key(3))).run().has_value(); }},
      {"a store on a recorded path", 100,
       [](TieredWorld& w) { return w.store->store(request(key(1, std::uint64_t{1} << 32))).run().has_value(); }},
      {"a store that drops the oldest chunk", 4,
       [](TieredWorld& w) { return w.store->store(request(key(3))).run().has_value(); }},
      {"a pin", 100, [](TieredWorld& w) { return w.store->pin(key(2)).run().has_value(); }},
      {"a removal", 100, [](TieredWorld& w) { return w.store->remove(key(1)).run().has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sweep_allocation_failures([&] { return TieredWorld(c.max_indexed_pages); }, c.op);
  }
}

// A chunk made cold by a later store comes back hot with a promoting fetch, which evicts another.
TEST(AllocationFailure, APromotingFetchLeavesTheStoreAsItWas) {
  const auto make = [] {
    TieredWorld world(100);
    EXPECT_TRUE(world.store->store(request(key(3))).run());
    return world;
  };
  sweep_allocation_failures(make, [](TieredWorld& w) {
    const auto fetched = w.store->fetch(key(1), FetchMode::Promote).run();
    return fetched && fetched->pages.size() == 2;
  });
}

}  // namespace
}  // namespace corvane::kv

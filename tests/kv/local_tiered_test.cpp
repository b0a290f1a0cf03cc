#include "kv/local_tiered.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/allocation_count.h"

namespace corvane::kv {
namespace {

using Ids = std::vector<std::uint32_t>;

KvPayload payload(std::uint64_t tokens, float fill = 1.0f) {
  return {{{std::vector<float>(tokens * 2, fill), std::vector<float>(tokens * 2, -fill)}}, 1, tokens, 1, 2};
}

KvConnectorKey key(std::uint64_t hash, std::uint32_t tokens = 16, std::uint64_t model_id = 0) {
  return {"model", model_id, 1, hash, 0, tokens};
}

KvStoreRequest request(const KvConnectorKey& k, std::uint8_t cls = 1, float fill = 1.0f) {
  return {k, payload(k.num_tokens, fill), Ids(k.num_tokens, 7), std::nullopt, cls};
}

LocalTieredConfig config(std::uint64_t hot_pages, std::uint64_t max_indexed_pages = 1000) {
  LocalTieredConfig c;
  c.hot_page_tokens = 16;
  c.hot_pages = hot_pages;
  c.max_indexed_pages = max_indexed_pages;
  c.cold_page_cost = 0.5;
  return c;
}

std::shared_ptr<LocalTiered> make(LocalTieredConfig c) {
  auto store = LocalTiered::create(std::move(c));
  EXPECT_TRUE(store) << store.error().to_string();
  return store ? *store : nullptr;
}

LookupResult look(LocalTiered& store, const KvConnectorKey& k) {
  auto r = store.lookup(k).run();
  EXPECT_TRUE(r) << r.error().to_string();
  return r.value_or(LookupResult::miss());
}

void put(LocalTiered& store, const KvConnectorKey& k, std::uint8_t cls = 1, float fill = 1.0f) {
  auto r = store.store(request(k, cls, fill)).run();
  ASSERT_TRUE(r) << r.error().to_string();
}

TEST(LocalTieredTest, PagesPerChunk) {
  auto store = make(config(16));
  put(*store, key(1, 40));
  put(*store, key(2, 0));
  put(*store, key(3, 16));
  EXPECT_EQ(look(*store, key(1, 40)).pages().size(), 3u);
  EXPECT_EQ(look(*store, key(2, 0)).pages().size(), 1u);
  EXPECT_EQ(look(*store, key(3, 16)).pages().size(), 1u);
  EXPECT_EQ(look(*store, key(1, 40)).kind(), LookupResult::Kind::Hot);
  EXPECT_EQ(store->indexed_pages(), 5u);
  EXPECT_EQ(look(*store, key(4)), LookupResult::miss());
}

TEST(LocalTieredTest, TasksRunOnlyWhenDriven) {
  auto store = make(config(4));
  auto pending = store->store(request(key(1)));
  EXPECT_EQ(look(*store, key(1)), LookupResult::miss());
  ASSERT_TRUE(std::move(pending).run());
  EXPECT_EQ(look(*store, key(1)).kind(), LookupResult::Kind::Hot);
}

TEST(LocalTieredTest, StoringAKeyAgainKeepsTheFirstPayload) {
  auto store = make(config(4));
  put(*store, key(1), 1, 1.0f);
  put(*store, key(1), 1, 9.0f);
  const auto fetched = store->fetch(key(1), FetchMode::Peek).run();
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->payload, payload(16, 1.0f));
  EXPECT_EQ(fetched->tokens, Ids(16, 7));
  EXPECT_EQ(fetched->key, key(1));
  EXPECT_EQ(store->indexed_chunks(), 1u);
}

TEST(LocalTieredTest, KeysWithTheSamePathShareThePages) {
  auto store = make(config(4));
  // The path keeps only the low 32 bits of model_id.
  const KvConnectorKey a = key(5, 16, 1);
  const KvConnectorKey b = key(5, 16, (std::uint64_t{1} << 32) | 1);
  EXPECT_EQ(local_tiered_path(a), local_tiered_path(b));
  put(*store, a);
  put(*store, b);
  const auto pages = look(*store, a).pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(look(*store, b).pages(), pages);
  EXPECT_EQ(store->page_refcount(pages[0]), 2u);
  EXPECT_EQ(store->indexed_chunks(), 2u);

  ASSERT_TRUE(store->remove(a).run());
  EXPECT_EQ(store->page_refcount(pages[0]), 1u);
  EXPECT_EQ(look(*store, b).kind(), LookupResult::Kind::Hot);
  ASSERT_TRUE(store->remove(b).run());
  EXPECT_EQ(store->page_refcount(pages[0]), 0u);
  EXPECT_EQ(look(*store, b), LookupResult::miss());
  EXPECT_EQ(store->remove(b).run().error(), ConnectorError::not_found());
}

TEST(LocalTieredTest, PathHashesTheNamespaceWordByWord) {
  // FNV-1a over "ab" with every byte widened to four little-endian bytes.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const std::uint8_t bytes[] = {'a', 0, 0, 0, 'b', 0, 0, 0};
  for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  const KvConnectorKey k{"ab", 0x1111111122222222ULL, 0x300000004ULL, 0x5555555566666666ULL, 7, 256};
  EXPECT_EQ(local_tiered_path(k),
            (std::array<std::uint32_t, 8>{static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h),
                                          0x22222222u, 4u, 7u, 0x55555555u, 0x66666666u, 256u}));
}

TEST(LocalTieredTest, HotTierPressureEvictsTheLeastRecentlyUsedPage) {
  auto store = make(config(2));
  put(*store, key(1));
  put(*store, key(2));
  put(*store, key(3));
  EXPECT_EQ(look(*store, key(1)), LookupResult::cold(0.5, 16 * 2 * 2 * 4));
  EXPECT_EQ(look(*store, key(2)).kind(), LookupResult::Kind::Hot);
  EXPECT_EQ(look(*store, key(3)).kind(), LookupResult::Kind::Hot);

  // A peek reads the payload and leaves the page evicted.
  const auto peeked = store->fetch(key(1), FetchMode::Peek).run();
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->payload, payload(16));
  EXPECT_EQ(look(*store, key(1)).kind(), LookupResult::Kind::Cold);

  // Promotion brings it back and pushes out the next least recently used.
  ASSERT_TRUE(store->fetch(key(1), FetchMode::Promote).run());
  EXPECT_EQ(look(*store, key(1)).kind(), LookupResult::Kind::Hot);
  EXPECT_EQ(look(*store, key(2)).kind(), LookupResult::Kind::Cold);
  EXPECT_EQ(look(*store, key(3)).kind(), LookupResult::Kind::Hot);

  // Fetching a resident chunk with promotion refreshes it, so key 3 goes next.
  ASSERT_TRUE(store->fetch(key(3), FetchMode::Promote).run());
  store->prefetch(key(2), FetchMode::Peek);  // only a promoting prefetch does anything
  EXPECT_EQ(look(*store, key(2)).kind(), LookupResult::Kind::Cold);
  store->prefetch(key(2), FetchMode::Promote);
  EXPECT_EQ(look(*store, key(2)).kind(), LookupResult::Kind::Hot);
  EXPECT_EQ(look(*store, key(1)).kind(), LookupResult::Kind::Cold);
  EXPECT_EQ(look(*store, key(3)).kind(), LookupResult::Kind::Hot);
}

// While the hot tier has room, a store and a promoting fetch work on their own chunk only: the
// allocations they make (a walk over the whole index allocates per indexed page) stay the same
// beside 16 indexed pages and beside 2,000, but for one growth of the index's and the paths'
// bucket arrays. A store that must evict walks the index, into one allocation.
TEST(LocalTieredTest, WithRoomInTheHotTierAStoreOrPromotionCostsWhatItsChunkCosts) {
  struct Cost {
    std::uint64_t store = 0;
    std::uint64_t promotion = 0;
    std::uint64_t eviction = 0;
  };
  const auto cost_beside = [](std::uint64_t indexed) {
    // Chunk 1 (two pages) goes first, so it is the least recently used when chunk 2 needs room;
    // once chunk 2 is removed the hot tier has room for chunk 1's pages again.
    auto store = make(config(indexed + 4, indexed + 8));
    put(*store, key(1, 32));
    for (std::uint64_t i = 0; i < indexed; ++i) put(*store, key(100 + i));
    put(*store, key(2, 32));
    put(*store, key(3, 32));
    EXPECT_EQ(look(*store, key(1, 32)).kind(), LookupResult::Kind::Cold);
    EXPECT_TRUE(store->remove(key(3, 32)).run());
    EXPECT_TRUE(store->remove(key(2, 32)).run());

    Cost cost;
    auto task = store->store(request(key(4)));
    cost.store = test_support::count_allocations([&] { EXPECT_TRUE(std::move(task).run()); });
    auto fetch = store->fetch(key(1, 32), FetchMode::Promote);
    cost.promotion = test_support::count_allocations([&] { EXPECT_TRUE(std::move(fetch).run()); });
    EXPECT_EQ(look(*store, key(1, 32)).kind(), LookupResult::Kind::Hot);
    EXPECT_EQ(look(*store, key(4)).kind(), LookupResult::Kind::Hot);
    EXPECT_EQ(store->indexed_pages(), indexed + 3);

    // One page is free: a two-page chunk evicts one, the least recently used filler's.
    auto evicting = store->store(request(key(5, 32)));
    cost.eviction = test_support::count_allocations([&] { EXPECT_TRUE(std::move(evicting).run()); });
    EXPECT_EQ(look(*store, key(100)).kind(), LookupResult::Kind::Cold);
    EXPECT_EQ(look(*store, key(5, 32)).kind(), LookupResult::Kind::Hot);
    return cost;
  };
  const Cost small = cost_beside(16);
  const Cost large = cost_beside(2000);
  EXPECT_GT(small.store, 0u);
  EXPECT_GT(small.promotion, 0u);
  EXPECT_LE(large.store, small.store + 2);
  EXPECT_LE(large.promotion, small.promotion + 2);
  EXPECT_LE(large.eviction, small.eviction + 2);
}

TEST(LocalTieredTest, ColdCostCountsOnlyTheEvictedPages) {
  auto store = make(config(3));
  put(*store, key(1, 48));  // three pages
  put(*store, key(2, 16));  // evicts one of them
  EXPECT_EQ(look(*store, key(1, 48)), LookupResult::cold(0.5, 48 * 2 * 2 * 4));
  put(*store, key(3, 32));  // two more
  EXPECT_EQ(look(*store, key(1, 48)).cost(), 1.5);
  EXPECT_EQ(look(*store, key(2, 16)).kind(), LookupResult::Kind::Hot);
}

TEST(LocalTieredTest, EvictionClassRule) {
  // A class-2 store may not push out class-1 chunks; with nothing else to evict it fails and
  // leaves the store as it was.
  auto store = make(config(2));
  put(*store, key(1), 1);
  put(*store, key(2), 1);
  const auto refused = store->store(request(key(3), 2)).run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "connector backend error: hot-tier allocation failed");
  EXPECT_EQ(look(*store, key(1)).kind(), LookupResult::Kind::Hot);
  EXPECT_EQ(look(*store, key(2)).kind(), LookupResult::Kind::Hot);
  EXPECT_EQ(look(*store, key(3)), LookupResult::miss());
  EXPECT_EQ(store->indexed_pages(), 2u);

  // A higher class goes first, even when used more recently.
  auto mixed = make(config(2));
  put(*mixed, key(1), 1);
  put(*mixed, key(2), 2);
  put(*mixed, key(3), 1);
  EXPECT_EQ(look(*mixed, key(1)).kind(), LookupResult::Kind::Hot);
  EXPECT_EQ(look(*mixed, key(2)).kind(), LookupResult::Kind::Cold);
}

TEST(LocalTieredTest, PinnedChunksAreNeverEvictedOrTrimmed) {
  auto store = make(config(2));
  put(*store, key(1));
  put(*store, key(2));
  ASSERT_TRUE(store->pin(key(1)).run());
  put(*store, key(3));
  EXPECT_EQ(look(*store, key(1)).kind(), LookupResult::Kind::Hot);
  EXPECT_EQ(look(*store, key(2)).kind(), LookupResult::Kind::Cold);

  ASSERT_TRUE(store->unpin(key(2)).run());  // stored, never pinned
  EXPECT_EQ(store->pin(key(9)).run().error(), ConnectorError::not_found());
  EXPECT_EQ(store->unpin(key(9)).run().error(), ConnectorError::not_found());

  // With room for one indexed page the new chunk itself is trimmed when the pinned one is oldest.
  auto bounded = make(config(4, 1));
  put(*bounded, key(1));
  ASSERT_TRUE(bounded->pin(key(1)).run());
  put(*bounded, key(2));
  EXPECT_EQ(look(*bounded, key(1)).kind(), LookupResult::Kind::Hot);
  EXPECT_EQ(look(*bounded, key(2)), LookupResult::miss());
  // Unpinned, it is the oldest and goes.
  ASSERT_TRUE(bounded->unpin(key(1)).run());
  put(*bounded, key(2));
  EXPECT_EQ(look(*bounded, key(1)), LookupResult::miss());
  EXPECT_EQ(look(*bounded, key(2)).kind(), LookupResult::Kind::Hot);
}

TEST(LocalTieredTest, TrimDropsTheHighestClassThenTheOldest) {
  auto store = make(config(10, 3));
  put(*store, key(1), 0);
  put(*store, key(2), 1);
  put(*store, key(3), 1);
  put(*store, key(4), 0);  // 4 pages > 3: the older class-1 chunk goes
  EXPECT_EQ(look(*store, key(2)), LookupResult::miss());
  EXPECT_EQ(store->indexed_chunks(), 3u);
  // Its page went back to the hot tier and a new chunk can take it.
  put(*store, key(5, 40), 0);  // 3 pages: 6 > 3, chunk 3 then the oldest class-0 ones go
  EXPECT_EQ(look(*store, key(3)), LookupResult::miss());
  EXPECT_EQ(look(*store, key(1)), LookupResult::miss());
  EXPECT_EQ(look(*store, key(4)), LookupResult::miss());
  EXPECT_EQ(look(*store, key(5, 40)).kind(), LookupResult::Kind::Hot);
  EXPECT_EQ(store->indexed_pages(), 3u);
  // A re-store refreshes the time: the refreshed chunk outlives an older neighbour.
  auto refreshed = make(config(10, 2));
  put(*refreshed, key(1));
  put(*refreshed, key(2));
  put(*refreshed, key(1));
  put(*refreshed, key(3));
  EXPECT_EQ(look(*refreshed, key(2)), LookupResult::miss());
  EXPECT_EQ(look(*refreshed, key(1)).kind(), LookupResult::Kind::Hot);
}

TEST(LocalTieredTest, RefusedInput) {
  for (const auto& [compression, text] : {std::pair{KvCompression::CacheGen, "CacheGen compression"},
                                         std::pair{KvCompression::Zstd, "Zstd compression"}}) {
    LocalTieredConfig c = config(4);
    c.compression = compression;
    const auto store = LocalTiered::create(c);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), ConnectorError::unsupported(text));
  }
  LocalTieredConfig identity = config(4);
  identity.compression = KvCompression::Identity;
  auto store = make(identity);

  KvStoreRequest bad = request(key(1));
  bad.payload.layers[0].keys.pop_back();
  const auto refused = store->store(std::move(bad)).run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "connector backend error: KV payload dimensions are inconsistent with its buffers");
  EXPECT_EQ(store->fetch(key(1), FetchMode::Peek).run().error(), ConnectorError::not_found());

  // A consistent payload of another length than its key says: 40 tokens would take 3 pages.
  KvStoreRequest mislabelled = request(key(1, 16));
  mislabelled.payload = payload(40);
  const auto mismatch = store->store(std::move(mislabelled)).run();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "connector backend error: KV payload holds 40 tokens but its key names 16");
  EXPECT_EQ(store->indexed_chunks(), 0u);

  // Without a hot tier nothing can be stored, and nothing is left behind.
  auto empty = make(config(0));
  EXPECT_FALSE(empty->store(request(key(1))).run());
  EXPECT_EQ(empty->indexed_chunks(), 0u);
  EXPECT_EQ(look(*empty, key(1)), LookupResult::miss());
}

TEST(LocalTieredTest, LookupBatchAnswersInKeyOrder) {
  auto store = make(config(1));
  put(*store, key(1));
  put(*store, key(2));
  const auto results = store->lookup_batch({key(2), key(9), key(1)}).run();
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0].kind(), LookupResult::Kind::Hot);
  EXPECT_EQ((*results)[1], LookupResult::miss());
  EXPECT_EQ((*results)[2].kind(), LookupResult::Kind::Cold);
}

TEST(LocalTieredTest, HealthAndCapabilities) {
  const std::filesystem::path dir = testing::TempDir();
  LocalTieredConfig present = config(4);
  present.disk_path = dir;
  present.capacity_limit = 1234;
  auto healthy = make(present);
  EXPECT_EQ(healthy->health_check().run(), HealthStatus::ok());
  EXPECT_EQ(healthy->capabilities(), (ConnectorCapabilities{{0, 1}, 1234, false, true, true}));

  LocalTieredConfig missing = config(4);
  missing.disk_path = dir / "no-such-tier";
  EXPECT_EQ(make(missing)->health_check().run(),
            HealthStatus::unhealthy("disk tier configured at " + (dir / "no-such-tier").string() + " but unavailable"));
  EXPECT_EQ(make(config(4))->health_check().run(), HealthStatus::ok());
}

}  // namespace
}  // namespace corvane::kv

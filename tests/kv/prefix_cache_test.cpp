#include "kv/prefix_cache.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace corvane::kv {
namespace {

using Ids = std::vector<std::uint32_t>;
const PageTier kDevice = PageTier::device(0);

// A table whose pages 0..n-1 are each held once, as a finished sequence would hold them.
PageTable held_table(std::uint32_t n) {
  PageTable table(4, n);
  for (std::uint32_t i = 0; i < n; ++i) table.allocate_page(kDevice);
  return table;
}

std::vector<std::uint32_t> refcounts(const PageTable& table, std::uint32_t n) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(table.page(i)->refcount);
  return out;
}

TEST(PrefixCacheTest, LookupFindsTheLongestRecordedPrefix) {
  PageTable table = held_table(8);
  PrefixCache cache;
  EXPECT_EQ(cache.insert_retained(Ids{1, 2, 3, 4, 5}, Ids{7}, table), (PrefixMatch{{7}, 5}));
  EXPECT_EQ(cache.lookup(Ids{1, 2, 3, 4, 5, 6}), (PrefixMatch{{7}, 5}));
  EXPECT_EQ(cache.lookup(Ids{1, 2, 3}), PrefixMatch{});
  EXPECT_EQ(cache.lookup(Ids{9}), PrefixMatch{});
  EXPECT_EQ(cache.lookup(Ids{}), PrefixMatch{});

  cache.insert(Ids{1, 2}, Ids{3});
  cache.insert(Ids{1, 2, 3, 4}, Ids{3, 4});
  EXPECT_EQ(cache.lookup(Ids{1, 2, 3, 9}), (PrefixMatch{{3}, 2}));
  EXPECT_EQ(cache.lookup(Ids{1, 2, 3, 4, 9}), (PrefixMatch{{3, 4}, 4}));
}

TEST(PrefixCacheTest, ReferenceCountsAreConservedThroughMatchAndRelease) {
  PageTable table = held_table(4);
  PrefixCache cache;
  const Ids tokens = {5, 6, 7, 8, 9};
  cache.insert_retained(tokens, Ids{0, 1}, table);
  EXPECT_EQ(refcounts(table, 4), (std::vector<std::uint32_t>{2, 2, 1, 1}));

  const PrefixMatch match = cache.match_and_retain(Ids{5, 6, 7, 8, 9, 10}, table);
  EXPECT_EQ(match, (PrefixMatch{{0, 1}, 5}));
  EXPECT_EQ(refcounts(table, 4), (std::vector<std::uint32_t>{3, 3, 1, 1}));
  EXPECT_EQ(cache.release_match(Ids{5, 6, 7, 8, 9, 10}, match, table), (Ids{0, 1}));
  EXPECT_EQ(refcounts(table, 4), (std::vector<std::uint32_t>{2, 2, 1, 1}));
  // A second release of the same match, a zero or out-of-range match, or a broken path changes
  // nothing.
  cache.release_match(Ids{5, 6, 7, 8, 9, 10}, match, table);
  EXPECT_TRUE(cache.release_match(tokens, PrefixMatch{{0, 1}, 0}, table).empty());
  EXPECT_TRUE(cache.release_match(tokens, PrefixMatch{{0, 1}, 6}, table).empty());
  EXPECT_TRUE(cache.release_match(Ids{5, 1, 7, 8, 9}, match, table).empty());
  EXPECT_EQ(refcounts(table, 4), (std::vector<std::uint32_t>{2, 2, 1, 1}));
  EXPECT_EQ(cache.match_and_retain(Ids{4}, table), PrefixMatch{});
}

TEST(PrefixCacheTest, ReleasingAMatchGivesBackWhatItTookWhenTheRunWasRecordedAgain) {
  PageTable table = held_table(4);
  PrefixCache cache;
  const Ids tokens = {1, 2, 3};
  cache.insert_retained(tokens, Ids{0}, table);
  const PrefixMatch match = cache.match_and_retain(tokens, table);
  EXPECT_EQ(refcounts(table, 2), (std::vector<std::uint32_t>{3, 1}));
  // The same tokens recorded with another page while the match is out.
  cache.insert_retained(tokens, Ids{1}, table);
  EXPECT_EQ(refcounts(table, 2), (std::vector<std::uint32_t>{2, 2}));
  EXPECT_EQ(cache.release_match(tokens, match, table), (Ids{0}));
  // The match's reference on page 0 is gone; the cache's reference on page 1 stays, so page 1
  // cannot be freed and handed out while the cache still lists it.
  EXPECT_EQ(refcounts(table, 2), (std::vector<std::uint32_t>{1, 2}));
  table.release_page(1);
  EXPECT_EQ(table.page(1)->refcount, 1u);
  EXPECT_EQ(cache.lookup(tokens), (PrefixMatch{{1}, 3}));
}

TEST(PrefixCacheTest, AMillionTokenRunIsTornDownWithoutRecursion) {
  // Recursive teardown needs a stack frame per token; a thread with a 256 KiB stack holds a
  // few thousand of them, far short of the run.
  EXPECT_EXIT(
      {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t thread;
        auto body = [](void*) -> void* {
          std::vector<std::uint32_t> run(1'000'000);
          for (std::uint32_t i = 0; i < run.size(); ++i) run[i] = i;
          PrefixCache cache;
          cache.insert(run, Ids{0});
          cache = PrefixCache();  // assignment drops the old trie
          cache.insert(run, Ids{0});
          PrefixCache moved(std::move(cache));
          return nullptr;
        };
        if (pthread_create(&thread, &attr, body, nullptr) != 0) std::_Exit(2);
        pthread_join(thread, nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PrefixCacheTest, RecordingARunAgainKeepsOneReferencePerPage) {
  PageTable table = held_table(4);
  PrefixCache cache;
  cache.insert_retained(Ids{1, 2, 3}, Ids{0}, table);
  cache.insert_retained(Ids{1, 2, 3}, Ids{0}, table);
  EXPECT_EQ(table.page(0)->refcount, 2u);
  // A new page list for the run gives the old one's reference back.
  cache.insert_retained(Ids{1, 2, 3}, Ids{1}, table);
  EXPECT_EQ(refcounts(table, 2), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(cache.retained_page_count(), 1u);
  // Unknown and free pages are neither retained nor recorded.
  table.release_page(3);
  EXPECT_EQ(cache.insert_retained(Ids{4}, Ids{2, 3, 99}, table), (PrefixMatch{{2}, 1}));
  EXPECT_EQ(cache.lookup(Ids{4}), (PrefixMatch{{2}, 1}));
  EXPECT_EQ(table.page(3)->refcount, 0u);
}

TEST(PrefixCacheTest, BoundEvictsTheLeastRecentlyUsedRunsAndReleasesTheirPages) {
  PageTable table = held_table(6);
  PrefixCache cache(/*max_retained_pages=*/3);
  cache.insert_retained(Ids{1}, Ids{0}, table);
  cache.insert_retained(Ids{2}, Ids{1}, table);
  cache.insert_retained(Ids{3}, Ids{2}, table);
  // Using run {1} makes {2} the least recently used.
  cache.release_match(Ids{1}, cache.match_and_retain(Ids{1}, table), table);
  cache.insert_retained(Ids{4, 5}, Ids{3, 4}, table);
  EXPECT_EQ(cache.lookup(Ids{2}), PrefixMatch{});
  EXPECT_EQ(cache.lookup(Ids{3}), PrefixMatch{});
  EXPECT_EQ(cache.lookup(Ids{1}), (PrefixMatch{{0}, 1}));
  EXPECT_EQ(cache.lookup(Ids{4, 5}), (PrefixMatch{{3, 4}, 2}));
  EXPECT_EQ(refcounts(table, 6), (std::vector<std::uint32_t>{2, 1, 1, 2, 2, 1}));
  EXPECT_EQ(cache.retained_page_count(), 3u);
  EXPECT_EQ(cache.entry_count(), 2u);

  // A run whose match is outstanding is not evicted; it goes once the match is given back.
  const PrefixMatch held = cache.match_and_retain(Ids{1}, table);
  cache.insert_retained(Ids{6}, Ids{5}, table);
  EXPECT_EQ(cache.lookup(Ids{1}), (PrefixMatch{{0}, 1}));
  EXPECT_EQ(cache.lookup(Ids{4, 5}), PrefixMatch{});
  cache.release_match(Ids{1}, held, table);
  EXPECT_EQ(refcounts(table, 6), (std::vector<std::uint32_t>{2, 1, 1, 1, 1, 2}));
}

TEST(PrefixCacheTest, RemoveDropsTheRunAndPrunesItsPath) {
  PageTable table = held_table(3);
  PrefixCache cache;
  cache.insert_retained(Ids{1, 2, 3}, Ids{0, 1}, table);
  cache.insert_retained(Ids{1, 2}, Ids{2}, table);
  EXPECT_EQ(cache.remove(Ids{1, 2, 3}, &table), (Ids{0, 1}));
  EXPECT_EQ(refcounts(table, 3), (std::vector<std::uint32_t>{1, 1, 2}));
  EXPECT_EQ(cache.lookup(Ids{1, 2, 3}), (PrefixMatch{{2}, 2}));
  EXPECT_TRUE(cache.remove(Ids{7}, &table).empty());
  EXPECT_EQ(cache.entry_count(), 1u);
}

}  // namespace
}  // namespace corvane::kv

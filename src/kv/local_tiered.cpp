#include "kv/local_tiered.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/utf8.h"
#include "kv/page_table.h"
#include "kv/poison_mutex.h"
#include "kv/prefix_cache.h"

namespace corvane::kv {
namespace {

using Clock = std::chrono::steady_clock;
using Path = std::array<std::uint32_t, 8>;

const PageTier kHot = PageTier::device(0);

struct Entry {
  std::vector<std::uint32_t> pages;
  Path path{};
  KvPayload payload;
  std::vector<std::uint32_t> tokens;
  Clock::time_point stored_at;
  std::uint64_t store_order = 0;  // orders stores made within one clock tick
  std::optional<std::chrono::nanoseconds> ttl;
  std::uint64_t bytes = 0;
  std::uint8_t eviction_class = 0;
};

using Index = std::unordered_map<KvConnectorKey, Entry, KvConnectorKeyHash>;

ConnectorError poisoned() { return ConnectorError::backend(kConnectorMutexPoisoned); }

std::uint64_t payload_bytes(const KvPayload& payload) {
  std::uint64_t floats = 0;
  for (const KvPayloadLayer& layer : payload.layers) {
    floats = common::checked_add<std::uint64_t>(floats, layer.keys.size()).value_or(UINT64_MAX);
    floats = common::checked_add<std::uint64_t>(floats, layer.values.size()).value_or(UINT64_MAX);
  }
  return common::checked_mul<std::uint64_t>(floats, 4).value_or(UINT64_MAX);
}

}  // namespace

struct LocalTiered::Shared {
  LocalTieredConfig config;
  std::uint64_t page_tokens = 1;
  std::uint64_t hot_pages = 0;

  PoisonMutex mutex;
  // Guarded by `mutex`. A page's evicted mark is its demotion out of the hot table's device
  // budget, so the table's resident count is exactly the hot tier's use.
  PageTable hot;
  PrefixCache paths;
  Index index;
  std::unordered_set<KvConnectorKey, KvConnectorKeyHash> pinned;
  std::uint64_t indexed_pages = 0;
  std::uint64_t store_order = 0;

  Shared(LocalTieredConfig cfg, std::uint64_t tokens, std::uint64_t pages)
      : config(std::move(cfg)), page_tokens(tokens), hot_pages(pages), hot(tokens, pages) {}

  bool resident(std::uint32_t id) const {
    const KvPage* page = hot.page(id);
    return page != nullptr && page->refcount > 0 && page->tier.is_device();
  }

  bool has_free_page() const { return hot.resident_page_count() < hot_pages; }
  std::uint64_t free_pages() const {
    const std::uint64_t resident = hot.resident_page_count();
    return resident < hot_pages ? hot_pages - resident : 0;
  }

  // Runs `body` under the lock. Each operation changes the store commit-or-rollback, so one that
  // runs out of memory leaves it as it was: that is the operation's error, and only other
  // exceptions poison the lock.
  template <typename Body>
  auto locked(Body&& body) -> decltype(body()) {
    auto guard = mutex.lock();
    if (!guard) return std::unexpected(poisoned());
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return std::unexpected(ConnectorError::backend("out of memory"));
    }
  }

  LookupResult residency(const Entry& entry) const {
    const auto missing = static_cast<std::uint64_t>(
        std::count_if(entry.pages.begin(), entry.pages.end(), [&](std::uint32_t id) { return !resident(id); }));
    if (missing == 0) return LookupResult::hot(entry.pages);
    return LookupResult::cold(config.cold_page_cost * static_cast<double>(missing), entry.bytes);
  }

  struct Holders {
    std::uint8_t min_class = UINT8_MAX;
    bool pinned = false;
    bool held = false;
  };
  // By page id: ids are handed out densely by the hot tier's table, and one array costs one
  // allocation where a map costs one per page.
  using PageHolders = std::vector<Holders>;

  // Per page of the index, the chunks that hold it: whether one is pinned and the lowest class.
  // It walks the whole index, so only an operation that must evict builds it.
  PageHolders page_holders() const {
    std::uint64_t end = 0;
    for (const auto& [key, entry] : index) {
      for (const std::uint32_t id : entry.pages) end = std::max<std::uint64_t>(end, std::uint64_t{id} + 1);
    }
    PageHolders out(end);
    for (const auto& [key, entry] : index) {
      const bool is_pinned = pinned.contains(key);
      for (const std::uint32_t id : entry.pages) {
        Holders& h = out[id];
        h.held = true;
        h.min_class = std::min(h.min_class, entry.eviction_class);
        h.pinned = h.pinned || is_pinned;
      }
    }
    return out;
  }

  // Marks one resident page evicted to make room for a chunk of class `cls` and returns it. A
  // page is protected when any chunk holding it is pinned or ranks below `cls`; among the
  // others the highest class goes first, then the least recently used. None when no page may
  // go. Allocates nothing: `holders_of_pages` is made before the operation changes anything.
  std::optional<std::uint32_t> evict_one(const PageHolders& holders_of_pages, std::uint8_t cls,
                                         std::span<const std::uint32_t> keep) {
    std::optional<std::uint32_t> victim;
    std::uint8_t victim_class = 0;
    std::uint64_t victim_use = 0;
    for (std::uint32_t id = 0; id < holders_of_pages.size(); ++id) {
      const Holders& h = holders_of_pages[id];
      if (!h.held || h.pinned || h.min_class < cls || !resident(id)) continue;
      if (std::find(keep.begin(), keep.end(), id) != keep.end()) continue;
      const std::uint64_t use = hot.page(id)->last_use;
      if (!victim || h.min_class > victim_class ||
          (h.min_class == victim_class && (use < victim_use || (use == victim_use && id < *victim)))) {
        victim = id;
        victim_class = h.min_class;
        victim_use = use;
      }
    }
    if (!victim || !hot.demote_page(*victim)) return std::nullopt;
    return victim;
  }

  void erase(Index::iterator it) {
    Entry& entry = it->second;
    pinned.erase(it->first);
    // The path loses its pages only when they are this entry's: a later chunk on the same path
    // may have recorded its own.
    if (const auto* recorded = paths.recorded_pages(entry.path); recorded != nullptr && *recorded == entry.pages) {
      paths.remove(entry.path, nullptr);
    }
    for (const std::uint32_t id : entry.pages) hot.release_page(id);
    indexed_pages -= entry.pages.size();
    index.erase(it);
  }

  // Drops whole chunks while they hold more pages than allowed: unpinned ones only, the highest
  // class first, then the oldest store.
  void trim() {
    while (indexed_pages > config.max_indexed_pages) {
      auto chosen = index.end();
      for (auto it = index.begin(); it != index.end(); ++it) {
        if (pinned.contains(it->first)) continue;
        if (chosen == index.end()) {
          chosen = it;
          continue;
        }
        const Entry& a = it->second;
        const Entry& b = chosen->second;
        if (a.eviction_class != b.eviction_class) {
          if (a.eviction_class > b.eviction_class) chosen = it;
        } else if (std::tie(a.stored_at, a.store_order) < std::tie(b.stored_at, b.store_order)) {
          chosen = it;
        }
      }
      if (chosen == index.end()) return;
      erase(chosen);
    }
  }

  // Brings an entry's evicted pages back when room can be made without touching the entry itself.
  void promote(const Entry& entry) {
    const auto returning =
        static_cast<std::uint64_t>(std::count_if(entry.pages.begin(), entry.pages.end(), [&](std::uint32_t id) {
          const KvPage* page = hot.page(id);
          return page != nullptr && page->refcount > 0 && !page->tier.is_device();
        }));
    // What allocates, before any page moves; with room for every returning page nothing is evicted.
    const PageHolders holders_of_pages = returning > free_pages() ? page_holders() : PageHolders{};
    for (const std::uint32_t id : entry.pages) {
      if (resident(id)) {
        hot.touch_page(id);
        continue;
      }
      const KvPage* page = hot.page(id);
      if (page == nullptr || page->refcount == 0) continue;
      if (!has_free_page()) evict_one(holders_of_pages, entry.eviction_class, entry.pages);
      // Without room the page stays evicted: the table would otherwise push out a pinned or
      // better-protected page by its own LRU rule.
      if (has_free_page()) (void)hot.promote_page(id);
    }
  }

  ConnectorResult<void> store(KvStoreRequest request) {
    if (static_cast<std::uint8_t>(config.compression) > 1) {
      return std::unexpected(ConnectorError::unsupported("configured compression"));
    }
    if (!request.payload.is_consistent()) {
      return std::unexpected(ConnectorError::backend("KV payload dimensions are inconsistent with its buffers"));
    }
    const std::uint64_t tokens = request.key.num_tokens;
    // The key sizes the chunk's pages and later fetches trust it to describe the payload.
    if (request.payload.num_tokens != tokens) {
      return std::unexpected(ConnectorError::backend(fmt::format(
          "KV payload holds {} tokens but its key names {}", request.payload.num_tokens, tokens)));
    }
    const std::uint64_t pages_needed = std::max<std::uint64_t>(1, tokens / page_tokens + (tokens % page_tokens != 0));
    const std::uint64_t bytes = payload_bytes(request.payload);
    const Path path = local_tiered_path(request.key);

    return locked([&] { return store_locked(std::move(request), pages_needed, bytes, path); });
  }

  ConnectorResult<void> store_locked(KvStoreRequest request, std::uint64_t pages_needed, std::uint64_t bytes,
                                     const Path& path) {
    const Clock::time_point now = Clock::now();
    if (auto it = index.find(request.key); it != index.end()) {
      it->second.stored_at = now;
      it->second.store_order = ++store_order;
      it->second.ttl = request.ttl;
      it->second.eviction_class = request.eviction_class;
      return {};
    }

    // Until the entry is in the index, a failure (an error, or an exception from an allocation)
    // gives back the pages taken and brings back the pages evicted for them.
    struct Evicted {
      std::uint32_t id;
      std::uint64_t last_use;
    };
    std::vector<std::uint32_t> pages;
    std::vector<Evicted> evicted;
    bool committed = false;
    const auto undo = [&] {
      // In reverse, so the free pages are handed out again in the order they were.
      for (auto id = pages.rbegin(); id != pages.rend(); ++id) hot.release_page(*id);
      for (auto e = evicted.rbegin(); e != evicted.rend(); ++e) {
        (void)hot.promote_page(e->id);
        hot.page_mut(e->id)->last_use = e->last_use;
      }
    };
    struct Undo {
      const decltype(undo)& run;
      const bool& committed;
      ~Undo() {
        if (!committed) run();
      }
    } on_failure{undo, committed};

    const std::vector<std::uint32_t>* recorded = paths.recorded_pages(path);
    const bool new_path = recorded == nullptr;
    if (!new_path) {
      pages.reserve(recorded->size());
      for (const std::uint32_t id : *recorded) {
        if (!hot.retain_page(id)) return std::unexpected(ConnectorError::backend("hot-tier page of a stored path is not held"));
        pages.push_back(id);
      }
    } else {
      pages.reserve(pages_needed);
      // With room for every page nothing is evicted.
      const bool evicts = pages_needed > free_pages();
      if (evicts) evicted.reserve(pages_needed);
      const PageHolders holders_of_pages = evicts ? page_holders() : PageHolders{};
      for (std::uint64_t i = 0; i < pages_needed; ++i) {
        if (!has_free_page()) {
          if (const auto victim = evict_one(holders_of_pages, request.eviction_class, pages)) {
            evicted.push_back({*victim, hot.page(*victim)->last_use});
          }
        }
        std::optional<std::uint32_t> id;
        // Only with room made by this store's own rule; the table's LRU demotion would ignore
        // pins and classes.
        if (has_free_page()) id = hot.allocate_page(kHot);
        if (!id) return std::unexpected(ConnectorError::backend("hot-tier allocation failed"));
        pages.push_back(*id);
      }
    }

    // Each step below leaves the store as it was when it throws; the path, recorded last, is
    // taken out of the index again when recording it fails. The entry takes the pages once it
    // is in the index, and gives them back to the undo if the path fails.
    const auto entry = index.emplace(std::move(request.key),
                                     Entry{{}, path, std::move(request.payload), std::move(request.tokens), now,
                                           store_order + 1, request.ttl, bytes, request.eviction_class})
                           .first;
    std::vector<std::uint32_t>& taken = entry->second.pages;
    taken.swap(pages);
    if (new_path) {
      try {
        paths.insert(path, taken);
      } catch (...) {
        pages.swap(taken);
        index.erase(entry);
        throw;
      }
    }
    committed = true;
    ++store_order;
    indexed_pages += taken.size();
    trim();
    return {};
  }

  ConnectorResult<KvFetchResult> fetch(const KvConnectorKey& key, FetchMode mode) {
    const Clock::time_point start = Clock::now();
    return locked([&]() -> ConnectorResult<KvFetchResult> { return fetch_locked(key, mode, start); });
  }

  ConnectorResult<KvFetchResult> fetch_locked(const KvConnectorKey& key, FetchMode mode, Clock::time_point start) {
    auto it = index.find(key);
    if (it == index.end()) return std::unexpected(ConnectorError::not_found());
    const Entry& entry = it->second;
    // The copy first: a failed allocation leaves the pages where they were.
    KvFetchResult result{key, entry.pages, entry.payload, entry.tokens, {}};
    if (mode == FetchMode::Promote) promote(entry);
    result.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    return result;
  }
};

std::array<std::uint32_t, 8> local_tiered_path(const KvConnectorKey& key) {
  std::uint64_t ns = kFnvOffsetBasis;
  for (const char c : key.namespace_name) ns = fnv1a_token(ns, static_cast<unsigned char>(c));
  return {static_cast<std::uint32_t>(ns >> 32),
          static_cast<std::uint32_t>(ns),
          static_cast<std::uint32_t>(key.model_id),
          static_cast<std::uint32_t>(key.num_layers),
          key.chunk_index,
          static_cast<std::uint32_t>(key.prefix_hash >> 32),
          static_cast<std::uint32_t>(key.prefix_hash),
          key.num_tokens};
}

ConnectorResult<std::shared_ptr<LocalTiered>> LocalTiered::create(LocalTieredConfig config) {
  if (config.compression == KvCompression::CacheGen) {
    return std::unexpected(ConnectorError::unsupported("CacheGen compression"));
  }
  if (config.compression == KvCompression::Zstd) {
    return std::unexpected(ConnectorError::unsupported("Zstd compression"));
  }
  const std::uint64_t tokens = std::max<std::uint64_t>(config.hot_page_tokens, 1);
  // Page ids are 32-bit: a larger hot tier could never be filled.
  const std::uint64_t pages =
      std::min<std::uint64_t>(config.hot_pages, std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1);
  return std::shared_ptr<LocalTiered>(new LocalTiered(std::make_shared<Shared>(std::move(config), tokens, pages)));
}

ConnectorTask<ConnectorResult<LookupResult>> LocalTiered::lookup(KvConnectorKey key) {
  return ConnectorTask<ConnectorResult<LookupResult>>(
      [shared = shared_, key = std::move(key)]() -> ConnectorResult<LookupResult> {
        return shared->locked([&]() -> ConnectorResult<LookupResult> {
          const auto it = shared->index.find(key);
          return it == shared->index.end() ? LookupResult::miss() : shared->residency(it->second);
        });
      });
}

ConnectorTask<ConnectorResult<std::vector<LookupResult>>> LocalTiered::lookup_batch(
    std::vector<KvConnectorKey> keys) {
  return ConnectorTask<ConnectorResult<std::vector<LookupResult>>>(
      [shared = shared_, keys = std::move(keys)]() -> ConnectorResult<std::vector<LookupResult>> {
        return shared->locked([&]() -> ConnectorResult<std::vector<LookupResult>> {
          std::vector<LookupResult> results;
          results.reserve(keys.size());
          for (const KvConnectorKey& key : keys) {
            const auto it = shared->index.find(key);
            results.push_back(it == shared->index.end() ? LookupResult::miss() : shared->residency(it->second));
          }
          return results;
        });
      });
}

ConnectorTask<ConnectorResult<void>> LocalTiered::store(KvStoreRequest request) {
  return ConnectorTask<ConnectorResult<void>>(
      [shared = shared_, request = std::move(request)]() mutable { return shared->store(std::move(request)); });
}

ConnectorTask<ConnectorResult<KvFetchResult>> LocalTiered::fetch(KvConnectorKey key, FetchMode mode) {
  return ConnectorTask<ConnectorResult<KvFetchResult>>(
      [shared = shared_, key = std::move(key), mode] { return shared->fetch(key, mode); });
}

void LocalTiered::prefetch(const KvConnectorKey& key, FetchMode mode) {
  if (mode != FetchMode::Promote) return;
  auto guard = shared_->mutex.try_lock();
  if (!guard) return;
  // A promotion that runs out of memory moves nothing, and a prefetch is only a hint.
  try {
    if (auto it = shared_->index.find(key); it != shared_->index.end()) shared_->promote(it->second);
  } catch (const std::bad_alloc&) {
  }
}

ConnectorTask<ConnectorResult<void>> LocalTiered::pin(KvConnectorKey key) {
  return ConnectorTask<ConnectorResult<void>>([shared = shared_, key = std::move(key)]() -> ConnectorResult<void> {
    return shared->locked([&]() -> ConnectorResult<void> {
      if (!shared->index.contains(key)) return std::unexpected(ConnectorError::not_found());
      shared->pinned.insert(key);
      return {};
    });
  });
}

ConnectorTask<ConnectorResult<void>> LocalTiered::unpin(KvConnectorKey key) {
  return ConnectorTask<ConnectorResult<void>>([shared = shared_, key = std::move(key)]() -> ConnectorResult<void> {
    return shared->locked([&]() -> ConnectorResult<void> {
      if (!shared->index.contains(key)) return std::unexpected(ConnectorError::not_found());
      shared->pinned.erase(key);
      return {};
    });
  });
}

ConnectorTask<ConnectorResult<void>> LocalTiered::remove(KvConnectorKey key) {
  return ConnectorTask<ConnectorResult<void>>([shared = shared_, key = std::move(key)]() -> ConnectorResult<void> {
    return shared->locked([&]() -> ConnectorResult<void> {
      const auto it = shared->index.find(key);
      if (it == shared->index.end()) return std::unexpected(ConnectorError::not_found());
      shared->erase(it);
      return {};
    });
  });
}

ConnectorTask<ConnectorResult<HealthStatus>> LocalTiered::health_check() {
  return ConnectorTask<ConnectorResult<HealthStatus>>([shared = shared_]() -> ConnectorResult<HealthStatus> {
    const auto& disk = shared->config.disk_path;
    std::error_code ec;
    if (disk && !std::filesystem::exists(*disk, ec)) {
      return HealthStatus::unhealthy(
          fmt::format("disk tier configured at {} but unavailable", common::display_path(*disk)));
    }
    return HealthStatus::ok();
  });
}

ConnectorCapabilities LocalTiered::capabilities() const {
  return {{0, 1}, shared_->config.capacity_limit, false, true, true};
}

std::uint64_t LocalTiered::indexed_chunks() const {
  auto guard = shared_->mutex.lock();
  return guard ? shared_->index.size() : 0;
}

std::uint64_t LocalTiered::indexed_pages() const {
  auto guard = shared_->mutex.lock();
  return guard ? shared_->indexed_pages : 0;
}

std::uint32_t LocalTiered::page_refcount(std::uint32_t page) const {
  auto guard = shared_->mutex.lock();
  if (!guard) return 0;
  const KvPage* p = shared_->hot.page(page);
  return p == nullptr ? 0 : p->refcount;
}

}  // namespace corvane::kv

#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include "kv/connector.h"

// An in-process store of KV chunks with a bounded hot tier. Each chunk keeps a full copy of its
// payload; its hot-tier pages only count residency. Under hot-tier pressure pages of other
// chunks are marked evicted, which makes those chunks cold (importable at a cost); beyond the
// index bound whole chunks are dropped. Nothing is written to disk: a disk tier is only checked
// for presence.
namespace corvane::kv {

enum class KvCompression : std::uint8_t {
  None = 0,
  Identity = 1,  // accepted; payloads are kept unchanged as with None
  CacheGen = 2,  // refused
  Zstd = 3,      // refused
};

struct LocalTieredConfig {
  std::optional<std::filesystem::path> disk_path;
  // Reported by capabilities(); nothing else reads it.
  std::uint64_t capacity_limit = std::numeric_limits<std::uint64_t>::max();
  // Tokens per hot-tier page; 0 is taken as 1.
  std::uint64_t hot_page_tokens = 16;
  std::uint64_t hot_pages = 1024;
  // The most pages all stored chunks may hold together.
  std::uint64_t max_indexed_pages = 4096;
  // Cost of one non-resident page in a cold lookup.
  double cold_page_cost = 1.0;
  KvCompression compression = KvCompression::None;
};

class LocalTiered final : public KvConnector {
 public:
  // Fails with Unsupported for CacheGen or Zstd compression.
  static ConnectorResult<std::shared_ptr<LocalTiered>> create(LocalTieredConfig config);

  ConnectorTask<ConnectorResult<LookupResult>> lookup(KvConnectorKey key) override;
  ConnectorTask<ConnectorResult<std::vector<LookupResult>>> lookup_batch(
      std::vector<KvConnectorKey> keys) override;
  ConnectorTask<ConnectorResult<void>> store(KvStoreRequest request) override;
  ConnectorTask<ConnectorResult<KvFetchResult>> fetch(KvConnectorKey key, FetchMode mode) override;
  // Promotes an indexed chunk only when the store's lock is free at once.
  void prefetch(const KvConnectorKey& key, FetchMode mode) override;
  ConnectorTask<ConnectorResult<void>> pin(KvConnectorKey key) override;
  ConnectorTask<ConnectorResult<void>> unpin(KvConnectorKey key) override;
  ConnectorTask<ConnectorResult<void>> remove(KvConnectorKey key) override;
  ConnectorTask<ConnectorResult<HealthStatus>> health_check() override;
  ConnectorCapabilities capabilities() const override;

  // Inspection for diagnostics and tests.
  std::uint64_t indexed_chunks() const;
  std::uint64_t indexed_pages() const;
  // Reference count of a hot-tier page; 0 for unknown or free pages.
  std::uint32_t page_refcount(std::uint32_t page) const;

  struct Shared;

 private:
  explicit LocalTiered(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Tasks hold the state, so one that outlives the store's handle still runs safely.
  std::shared_ptr<Shared> shared_;
};

// The eight-word path a key is stored under in the store's prefix index.
std::array<std::uint32_t, 8> local_tiered_path(const KvConnectorKey& key);

}  // namespace corvane::kv

#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// The interface of stores outside the paged cache that keep KV of finished sequences in chunks
// of prompt tokens, so later prompts with the same prefix can import it.
namespace corvane::kv {

class ConnectorError {
 public:
  enum class Kind : std::uint8_t { NotFound, Backend, Unsupported };

  static ConnectorError not_found() { return {Kind::NotFound, {}}; }
  static ConnectorError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  static ConnectorError unsupported(std::string what) { return {Kind::Unsupported, std::move(what)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string to_string() const;

  bool operator==(const ConnectorError&) const = default;

 private:
  ConnectorError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

template <typename T>
using ConnectorResult = std::expected<T, ConnectorError>;

// The text of a store whose lock was left poisoned by a failed holder.
inline constexpr const char* kConnectorMutexPoisoned = "connector mutex poisoned";

// One chunk of a token sequence.
struct KvChunkKey {
  std::vector<std::uint32_t> tokens;
  // FNV-1a over every token from the start of the sequence through this chunk.
  std::uint64_t prefix_hash = 0;
  std::uint32_t chunk_index = 0;
  bool operator==(const KvChunkKey&) const = default;
};

struct KvConnectorKey {
  std::string namespace_name;
  std::uint64_t model_id = 0;
  std::uint64_t num_layers = 0;
  std::uint64_t prefix_hash = 0;
  std::uint32_t chunk_index = 0;
  std::uint32_t num_tokens = 0;
  bool operator==(const KvConnectorKey&) const = default;
};

struct KvConnectorKeyHash {
  std::size_t operator()(const KvConnectorKey& key) const;
};

struct KvPayloadLayer {
  std::vector<float> keys;
  std::vector<float> values;
  bool operator==(const KvPayloadLayer&) const = default;
};

// f32 KV of one chunk; each list is laid out [kv_heads][tokens][head_dim].
struct KvPayload {
  std::vector<KvPayloadLayer> layers;
  std::uint64_t num_layers = 0;
  std::uint64_t num_tokens = 0;
  std::uint64_t num_kv_heads = 0;
  std::uint64_t head_dim = 0;

  // The layer count matches and every list holds num_tokens × num_kv_heads × head_dim values.
  bool is_consistent() const;
  bool operator==(const KvPayload&) const = default;
};

class LookupResult {
 public:
  enum class Kind : std::uint8_t { Hot, Cold, Miss };

  // Resident; fetching it costs nothing.
  static LookupResult hot(std::vector<std::uint32_t> pages) { return {Kind::Hot, std::move(pages), 0.0, 0}; }
  // Stored but not fully resident; `cost` is in the store's own units.
  static LookupResult cold(double cost, std::uint64_t bytes) { return {Kind::Cold, {}, cost, bytes}; }
  static LookupResult miss() { return {Kind::Miss, {}, 0.0, 0}; }

  Kind kind() const { return kind_; }
  const std::vector<std::uint32_t>& pages() const { return pages_; }
  double cost() const { return cost_; }
  std::uint64_t bytes() const { return bytes_; }
  bool operator==(const LookupResult&) const = default;

 private:
  LookupResult(Kind kind, std::vector<std::uint32_t> pages, double cost, std::uint64_t bytes)
      : kind_(kind), pages_(std::move(pages)), cost_(cost), bytes_(bytes) {}

  Kind kind_;
  std::vector<std::uint32_t> pages_;
  double cost_;
  std::uint64_t bytes_;
};

struct KvStoreRequest {
  KvConnectorKey key;
  KvPayload payload;
  // Every token the payload was computed for, from the start of the sequence through the chunk.
  // A 64-bit prefix hash can collide; the reader compares these before using the payload.
  std::vector<std::uint32_t> tokens;
  std::optional<std::chrono::nanoseconds> ttl;
  std::uint8_t eviction_class = 0;
};

enum class FetchMode : std::uint8_t {
  Promote,  // a tiered store brings the chunk back into its fast tier
  Peek,     // read only
};

struct KvFetchResult {
  KvConnectorKey key;
  std::vector<std::uint32_t> pages;
  KvPayload payload;
  // The tokens the chunk was stored for (KvStoreRequest::tokens).
  std::vector<std::uint32_t> tokens;
  std::chrono::nanoseconds elapsed{0};
};

struct HealthStatus {
  bool healthy = true;
  std::string reason;  // set when unhealthy

  static HealthStatus ok() { return {}; }
  static HealthStatus unhealthy(std::string reason) { return {false, std::move(reason)}; }
  bool operator==(const HealthStatus&) const = default;
};

struct ConnectorCapabilities {
  std::vector<std::uint8_t> tiers{0};  // 0: in-memory hot tier, 1: disk tier
  std::uint64_t capacity_limit = std::numeric_limits<std::uint64_t>::max();
  bool compression = false;
  bool pinning = false;
  bool prefetch = false;
  bool operator==(const ConnectorCapabilities&) const = default;
};

// A connector operation captured with its arguments. Nothing happens until it is run, which
// the connector bridge does on the caller's thread; a task runs at most once.
template <typename T>
class ConnectorTask {
 public:
  explicit ConnectorTask(std::move_only_function<T()> body) : body_(std::move(body)) {}
  static ConnectorTask ready(T value) {
    return ConnectorTask([v = std::move(value)]() mutable { return std::move(v); });
  }

  ConnectorTask(ConnectorTask&&) noexcept = default;
  ConnectorTask& operator=(ConnectorTask&&) noexcept = default;

  T run() && {
    auto body = std::move(body_);
    return body();
  }

 private:
  std::move_only_function<T()> body_;
};

// A store of KV chunks, shared between holders and usable from several threads. The defaults
// are those of a store that holds nothing and supports nothing beyond accepting writes.
class KvConnector {
 public:
  virtual ~KvConnector() = default;

  virtual ConnectorTask<ConnectorResult<LookupResult>> lookup(KvConnectorKey key);
  // One result per key, in key order.
  virtual ConnectorTask<ConnectorResult<std::vector<LookupResult>>> lookup_batch(
      std::vector<KvConnectorKey> keys);
  virtual ConnectorTask<ConnectorResult<void>> store(KvStoreRequest request);
  virtual ConnectorTask<ConnectorResult<KvFetchResult>> fetch(KvConnectorKey key, FetchMode mode);
  // A hint that runs at once and never waits.
  virtual void prefetch(const KvConnectorKey& key, FetchMode mode) = 0;
  virtual ConnectorTask<ConnectorResult<void>> pin(KvConnectorKey key);
  virtual ConnectorTask<ConnectorResult<void>> unpin(KvConnectorKey key);
  virtual ConnectorTask<ConnectorResult<void>> remove(KvConnectorKey key);
  virtual ConnectorTask<ConnectorResult<HealthStatus>> health_check();
  virtual ConnectorCapabilities capabilities() const;
};

// The connector of an engine without an external store.
class NullConnector final : public KvConnector {
 public:
  void prefetch(const KvConnectorKey&, FetchMode) override {}
};

// FNV-1a, 64 bits: offset basis and prime.
inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Feeds one token's four little-endian bytes into a running FNV-1a hash.
constexpr std::uint64_t fnv1a_token(std::uint64_t hash, std::uint32_t token) {
  for (int b = 0; b < 4; ++b) {
    hash ^= (token >> (8 * b)) & 0xffu;
    hash *= kFnvPrime;
  }
  return hash;
}

// Cuts `tokens` into chunks of `chunk_size` (the last one shorter) numbered from 0, each with the
// running hash of the sequence through its last token. A chunk size of 0 is an error.
ConnectorResult<std::vector<KvChunkKey>> chunk_tokens(std::span<const std::uint32_t> tokens,
                                                      std::size_t chunk_size);

}  // namespace corvane::kv

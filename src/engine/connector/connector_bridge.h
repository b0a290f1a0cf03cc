#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <span>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "kv/connector.h"

// The engine's side of the KV connector: stores finished sequences' KV chunk by chunk and
// fetches a new prompt's chunks back for import. Connector failures never fail a request; they
// are logged at debug level under "corvane_engine::connector_bridge" and the bridge carries on
// without the connector's help.
namespace corvane::engine {

inline constexpr const char* kConnectorBridgeTarget = "corvane_engine::connector_bridge";

// Runs connector tasks to completion, one at a time, on the calling thread. It starts no thread.
class ConnectorRuntime {
 public:
  static std::expected<ConnectorRuntime, EngineError> create() { return ConnectorRuntime(); }

  template <typename T>
  T block_on(kv::ConnectorTask<T> task) const {
    return std::move(task).run();
  }

 private:
  ConnectorRuntime() = default;
};

// One fetched chunk, placed at prompt positions [start, start + num_tokens).
struct ConnectorChunk {
  kv::KvPayload payload;
  std::uint64_t start = 0;
  std::uint64_t num_tokens = 0;
};

struct PrefixExtension {
  std::vector<ConnectorChunk> chunks;  // in prompt order
  std::uint64_t chunk_hits = 0;
  std::uint64_t extended_tokens = 0;
};

struct PrefixProbe {
  std::uint64_t chunk_hits = 0;
  std::uint64_t would_extend_tokens = 0;
  bool operator==(const PrefixProbe&) const = default;
};

// Per-request counters; the engine resets them when a prompt's prefix import begins.
struct ConnectorStats {
  std::uint64_t chunks_looked_up = 0;
  std::uint64_t chunks_fetched = 0;
  std::uint64_t tokens_imported = 0;
  std::uint64_t tokens_probed = 0;  // what a probe found importable
  std::uint64_t chunks_stored = 0;
  bool operator==(const ConnectorStats&) const = default;
};

// Cuts the payload of rows [start, start + num_tokens) out of a finished sequence's KV (the
// runner's exported KV, collected per layer).
using ChunkPayloadSource =
    std::function<std::expected<kv::KvPayload, EngineError>(std::uint64_t start, std::uint64_t num_tokens)>;

class ConnectorBridge {
 public:
  inline static constexpr std::uint64_t kInactiveChunkSize = 256;

  // An active bridge. The chunk size is raised to at least 1 (and capped at the 32-bit token
  // count a key carries); the cost limit is raised to at least 0, NaN becoming 0.
  static std::expected<ConnectorBridge, EngineError> create(std::shared_ptr<kv::KvConnector> connector,
                                                            std::string namespace_name, std::uint64_t chunk_size,
                                                            std::uint64_t model_id, double max_cost_per_token,
                                                            std::uint64_t num_layers, bool store_class);
  // A bridge that never calls its connector.
  static ConnectorBridge inactive(std::shared_ptr<kv::KvConnector> connector = std::make_shared<kv::NullConnector>());

  bool active() const { return active_; }
  const std::string& namespace_name() const { return namespace_; }
  std::uint64_t chunk_size() const { return chunk_size_; }
  std::uint64_t model_id() const { return model_id_; }
  std::uint64_t num_layers() const { return num_layers_; }
  double max_cost_per_token() const { return max_cost_per_token_; }
  std::uint8_t store_class() const { return store_class_; }
  const std::shared_ptr<kv::KvConnector>& connector() const { return connector_; }

  const ConnectorStats& stats() const { return stats_; }
  void reset_stats() { stats_ = {}; }

  // Stores every full chunk of the first min(tokens, kv_tokens) tokens, cutting each payload
  // with `extract`. Chunks the connector already holds are offered again.
  void store_chunks(std::span<const std::uint32_t> tokens, std::uint64_t kv_tokens, const ChunkPayloadSource& extract);
  // Fetches the prompt's chunks from chunk matched / chunk_size on, in order, while they are
  // acceptable and fit in max_tokens. `matched` must be a multiple of the chunk size.
  PrefixExtension extend_prefix(std::span<const std::uint32_t> tokens, std::uint64_t matched,
                                std::uint64_t max_tokens, kv::FetchMode mode);
  // Counts what extend_prefix could import, without fetching.
  PrefixProbe probe_prefix(std::span<const std::uint32_t> tokens, std::uint64_t matched);

 private:
  ConnectorBridge() = default;

  template <typename T>
  T block_on(kv::ConnectorTask<T> task);
  // The full chunks of `tokens` from chunk `first` on, with their keys; empty when none.
  struct Candidate {
    kv::KvChunkKey chunk;
    kv::KvConnectorKey key;
    std::uint64_t end = 0;  // one past the chunk's last prompt position
  };
  std::vector<Candidate> candidates(std::span<const std::uint32_t> tokens, std::uint64_t first_chunk) const;
  kv::KvConnectorKey key_for(const kv::KvChunkKey& chunk) const;
  bool acceptable(const kv::LookupResult& result, std::uint64_t num_tokens) const;
  // One batched lookup of the candidates' keys; a failure is logged with `failure` in front and
  // gives nothing.
  std::optional<std::vector<kv::LookupResult>> lookup(const std::vector<Candidate>& cands,
                                                      std::string_view failure);

  std::optional<ConnectorRuntime> runtime_;
  std::string namespace_;
  std::shared_ptr<kv::KvConnector> connector_;
  std::uint64_t chunk_size_ = kInactiveChunkSize;
  std::uint64_t model_id_ = 0;
  std::uint64_t num_layers_ = 0;
  double max_cost_per_token_ = 0.0;
  bool active_ = false;
  std::uint8_t store_class_ = 1;
  ConnectorStats stats_;
};

}  // namespace corvane::engine

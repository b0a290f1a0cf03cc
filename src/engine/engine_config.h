#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine_error.h"
#include "engine/speculative/spec.h"
#include "kv/local_tiered.h"
#include "kv/page_table.h"
#include "scheduler/governor.h"

namespace corvane::engine {

// How decoding runs. Every model runs on ONNX Runtime in this build; the native backend is
// recognised only to be refused with a hint.
enum class EngineDecodeBackend : std::uint8_t {
  Auto = 0,
  Ort = 1,
  Native = 2,
};

inline constexpr std::uint64_t kDefaultConnectorChunkSize = 256;

// The external KV store of an engine. Without a store the engine's connector bridge is inactive.
struct KvConnectorSettings {
  // The store to build; absent: no external store.
  std::optional<kv::LocalTieredConfig> local_tiered;
  // An already built store, used instead of building one: engines of one process can share it.
  std::shared_ptr<kv::KvConnector> store;
  // Key namespace of the store; absent means the model directory's last component.
  std::optional<std::string> namespace_name;
  // Tokens per stored KV chunk; 0 means the default.
  std::uint64_t chunk_size = kDefaultConnectorChunkSize;
  // A hit is fetched only when the store's fetch cost is at most this much per token.
  double max_fetch_cost_per_token = 0.05;
  // Carried with every chunk the bridge stores.
  bool store_flag = true;
};

// Load-time configuration of one engine; read once by the load, never afterwards.
struct EngineConfig {
  std::uint64_t num_gpu_pages = 1024;
  std::uint64_t page_size = 16;
  kv::KvStorageDtype kv_storage_dtype = kv::KvStorageDtype::F32;
  EngineDecodeBackend decode_backend = EngineDecodeBackend::Auto;
  // VRAM 90 % and host RAM 25 % of the totals, no disk tier.
  scheduler::ResourceLimits resource_limits;
  // Host RAM bytes the scheduler reserves per token; absent: derived from the KV page size.
  std::optional<std::uint64_t> bytes_per_token;
  std::uint64_t max_running = 32;
  std::uint64_t num_speculative_tokens = 4;
  // The engine's default method; absent: the load chooses one from the model package.
  std::optional<speculative::SpeculativeMethod> speculative_method;
  std::optional<std::filesystem::path> draft_model_dir;
  KvConnectorSettings kv_connector;
};

// The chunk size the connector bridge uses: 0 becomes the default.
std::uint64_t effective_chunk_size(const KvConnectorSettings& settings);
// The fetch cost limit the bridge uses: a value not above 0, NaN included, becomes 0.
double effective_max_fetch_cost_per_token(const KvConnectorSettings& settings);
// The engine's default number of drafted tokens: at least 1.
std::uint64_t effective_num_speculative_tokens(const EngineConfig& config);

// The configured backend when it is Ort or Native; else CORVANE_BACKEND ("auto", "ort" or
// "native", trimmed, any ASCII case); else Auto.
std::expected<EngineDecodeBackend, EngineError> resolve_decode_backend(EngineDecodeBackend configured);

// resolve_decode_backend with the native backend refused: Ok means decoding runs on ONNX Runtime.
std::expected<void, EngineError> require_ort_backend(EngineDecodeBackend configured);

}  // namespace corvane::engine

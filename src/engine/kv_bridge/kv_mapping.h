#pragma once

// The load-time side of the bridge between a decoder graph's KV tensors and the paged KV cache:
// which present output feeds which past input, and where the head, sequence and head-size axes
// of each layer's tensors lie.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "kv/page_table.h"
#include "kv/paged_cache.h"
#include "ort/session.h"

namespace corvane::engine::kv_bridge {

// Axis indices of a KV tensor; axis 0 (batch) and any other axis are read at index 0.
struct KvAxes {
  std::size_t head = 1;
  std::size_t seq = 2;
  std::size_t dim = 3;
  std::size_t rank = 4;
  bool operator==(const KvAxes&) const = default;
};

// The geometry of one layer's KV tensors.
struct KvGeometry {
  std::uint64_t kv_heads = 0;
  std::uint64_t head_dim = 0;
  KvAxes axes;
  bool operator==(const KvGeometry&) const = default;
};

struct KvLayerNames {
  std::string present_key;
  std::string present_value;
  std::string past_key;
  std::string past_value;
  bool operator==(const KvLayerNames&) const = default;
};

struct KvIoMapping {
  std::vector<KvGeometry> layer_dims;  // per layer, from its present key output
  std::vector<KvLayerNames> layers;
  std::uint64_t num_layers = 0;
  std::uint64_t kv_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t page_size = 0;
  kv::KvStorageDtype storage_dtype = kv::KvStorageDtype::F32;

  // One paged-cache layer configuration per layer.
  std::vector<kv::LayerKvConfig> layer_configs() const;
};

// The geometry of a present KV output. The head-size axis is the last one; the sequence axis is
// the one middle axis whose length is symbolic (or, when the output declares every length,
// the one whose length differs from, or is symbolic in, the paired past input `past`); the head
// axis is the first other middle axis with a positive length. Shapes where this is ambiguous
// are refused rather than guessed.
Result<KvGeometry> infer_kv_dims(const ort::SessionIoInfo& output, const ort::SessionIoInfo* past = nullptr);

// Pairs every present KV output of `session` with its past input; none when the graph has no
// present KV output.
Result<std::optional<KvIoMapping>> map_present_to_past(const ort::Session& session, std::uint64_t page_size,
                                                       kv::KvStorageDtype storage_dtype);
Result<std::optional<KvIoMapping>> map_present_to_past(std::span<const ort::SessionIoInfo> inputs,
                                                       std::span<const ort::SessionIoInfo> outputs,
                                                       std::uint64_t page_size, kv::KvStorageDtype storage_dtype);

// Token `position`'s KV row of a key or value tensor (row-major `data` of `shape`), head-major:
// kv_heads × head_dim values.
Result<void> read_token_row(std::span<const float> data, std::span<const std::int64_t> shape,
                            const KvGeometry& geometry, std::uint64_t position, std::vector<float>& row);
Result<std::vector<float>> read_token_row(std::span<const float> data, std::span<const std::int64_t> shape,
                                          const KvGeometry& geometry, std::uint64_t position);

// Tokens [first, first + tokens) of a key or value tensor as a run of rows over `data`, with
// `error` telling why token first + tokens cannot be read when the run stops short.
struct TokenRun {
  kv::RowRun rows;
  std::uint64_t tokens = 0;
  std::optional<EngineError> error;
};

// The rows of tokens [first, end) that read_token_row would read one by one, up to the first
// it would refuse, without copying them. The head-size axis must be the last (as
// infer_kv_dims places it), so that each row is contiguous.
TokenRun token_run(std::span<const float> data, std::span<const std::int64_t> shape, const KvGeometry& geometry,
                   std::uint64_t first, std::uint64_t end);

}  // namespace corvane::engine::kv_bridge

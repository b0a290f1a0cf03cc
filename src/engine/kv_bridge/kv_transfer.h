#pragma once

// The run-time side of the KV bridge: present KV of a step mirrored into pages, sequences
// rewound, cached prefixes loaded into a runner's past inputs, and exported KV cut into chunks.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/kv_bridge/kv_mapping.h"
#include "kv/connector.h"
#include "kv/paged_cache.h"
#include "ort/decode_session.h"
#include "ort/session.h"
#include "ort/tensor.h"

namespace corvane::engine::decode {
class DecodeSessionRunner;
}

namespace corvane::engine::kv_bridge {

// One layer's key and value tensors as f32, in the tensors' own layout.
struct LayerKvF32 {
  std::vector<float> key;
  std::vector<std::int64_t> key_shape;
  std::vector<float> value;
  std::vector<std::int64_t> value_shape;
};

// One layer's key and value as f32 data seen where it lies (a LayerKvF32, or the tensors a
// runtime decode session holds).
struct LayerKvView {
  std::span<const float> key;
  std::span<const std::int64_t> key_shape;
  std::span<const float> value;
  std::span<const std::int64_t> value_shape;
};

std::vector<LayerKvView> views_of(std::span<const LayerKvF32> layers);

// A fetched chunk and the offset of its first token within the imported prefix.
struct ImportChunk {
  const kv::KvPayload& payload;
  std::uint64_t offset = 0;
};

// Appends rows [start_row, start_row + row_count) of the step's present KV to the sequence. A
// failure leaves the sequence as it was before the call.
Result<void> mirror_present_into_pages(std::span<const std::string> output_names, const KvIoMapping& mapping,
                                       kv::PagedKvCache& cache, std::uint64_t sequence,
                                       std::span<const ort::Tensor> outputs, std::uint64_t start_row,
                                       std::uint64_t row_count);
Result<void> mirror_present_into_pages(const ort::Session& session, const KvIoMapping& mapping,
                                       kv::PagedKvCache& cache, std::uint64_t sequence,
                                       std::span<const ort::Tensor> outputs, std::uint64_t start_row,
                                       std::uint64_t row_count);

// Cuts the sequence and the runner back to `target` tokens; `kv_length` is the caller's record
// of the tokens the runner's KV covers.
Result<void> rewind_sequence(const ort::Session& session, const KvIoMapping* mapping, kv::PagedKvCache& cache,
                             std::uint64_t sequence, decode::DecodeSessionRunner& runner, std::uint64_t& kv_length,
                             std::uint64_t target);

// Fills the runner's cached past KV from a gathered contiguous sequence.
Result<void> load_paged_kv(const ort::Session& session, const KvIoMapping& mapping,
                           decode::DecodeSessionRunner& runner, const kv::GatheredKv& gathered);

// Past-input tensors, in each input's declared element type, of the sequence's retained tokens
// (which must start at position 0): the pages' rows are gathered straight into the tensors'
// memory a page run at a time when the input is Float32. When the paged cache refuses,
// `kv_failure` (if given) receives its error, whose text is also the result's.
Result<ort::KvPayload> past_inputs_from_pages(const ort::Session& session, const KvIoMapping& mapping,
                                              const kv::PagedKvCache& cache, std::uint64_t sequence,
                                              std::optional<kv::KvError>* kv_failure = nullptr);

// Fills the runner's cached past KV from the sequence's pages, as past_inputs_from_pages builds it.
Result<void> load_pages_into_runner(const ort::Session& session, const KvIoMapping& mapping,
                                    decode::DecodeSessionRunner& runner, const kv::PagedKvCache& cache,
                                    std::uint64_t sequence, std::optional<kv::KvError>* kv_failure = nullptr);

// Past-input tensors (Float32) for a prefix of `total_tokens` tokens fetched in chunks.
Result<ort::KvPayload> past_inputs_from_payload(const ort::Session& session, const KvIoMapping& mapping,
                                                std::span<const ImportChunk> chunks, std::uint64_t total_tokens);

// The page ids holding the first `tokens` tokens of the sequence.
Result<std::vector<std::uint32_t>> sequence_page_ids(const kv::PagedKvCache& cache, std::uint64_t sequence,
                                                     std::uint64_t tokens);

// Puts already-retained prefix pages into an empty sequence of `tokens` tokens.
Result<void> attach_prefix_pages(kv::PagedKvCache& cache, std::uint64_t sequence,
                                 std::span<const std::uint32_t> pages, std::uint64_t tokens);

// The runner's exported KV per layer, in mapping order.
Result<std::vector<LayerKvF32>> collect_exported_kv(const KvIoMapping& mapping, const ort::KvPayload& exported);

// The Float32 KV tensors a runtime decode session holds, seen in place, per layer in mapping
// order; an error when one is missing, of another type or not in host memory.
Result<std::vector<LayerKvView>> view_held_kv(const KvIoMapping& mapping,
                                              const ort::KvMap& held);

// Writes rows [start, end) of exported KV into the same positions of the sequence (slots the
// steps reserved, or new ones), so that pages hold what a runtime decode session kept inside.
// Each page takes a (layer, head) run of rows in one call.
Result<void> write_exported_into_pages(std::span<const LayerKvView> layers, const KvIoMapping& mapping,
                                       kv::PagedKvCache& cache, std::uint64_t sequence, std::uint64_t start,
                                       std::uint64_t end);
Result<void> write_exported_into_pages(std::span<const LayerKvF32> layers, const KvIoMapping& mapping,
                                       kv::PagedKvCache& cache, std::uint64_t sequence, std::uint64_t start,
                                       std::uint64_t end);

// Rows [start, start + count) of exported KV as a chunk payload.
Result<kv::KvPayload> gather_chunk_payload(std::span<const LayerKvView> layers, const KvIoMapping& mapping,
                                            std::uint64_t start, std::uint64_t count);
Result<kv::KvPayload> gather_chunk_payload(std::span<const LayerKvF32> layers, const KvIoMapping& mapping,
                                            std::uint64_t start, std::uint64_t count);

}  // namespace corvane::engine::kv_bridge

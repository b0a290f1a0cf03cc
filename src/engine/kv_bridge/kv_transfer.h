#pragma once

// The run-time side of the KV bridge: present KV of a step mirrored into pages, sequences
// rewound, cached prefixes loaded into a runner's past inputs, and exported KV cut into chunks.

#include <cstdint>
#include <span>
#include <string>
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

// Writes rows [start, end) of exported KV into the same positions of the sequence (slots the
// steps reserved, or new ones), so that pages hold what a runtime decode session kept inside.
Result<void> write_exported_into_pages(std::span<const LayerKvF32> layers, const KvIoMapping& mapping,
                                       kv::PagedKvCache& cache, std::uint64_t sequence, std::uint64_t start,
                                       std::uint64_t end);

// Gathered prefix KV ([head][token][dim] per layer) as one chunk payload.
Result<kv::KvPayload> payload_from_gathered(kv::GatheredKv gathered);

// Rows [start, start + count) of exported KV as a chunk payload.
Result<kv::KvPayload> gather_chunk_payload(std::span<const LayerKvF32> layers, const KvIoMapping& mapping,
                                            std::uint64_t start, std::uint64_t count);

}  // namespace corvane::engine::kv_bridge

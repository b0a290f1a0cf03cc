#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kv/error.h"
#include "kv/page_table.h"

// The KV store of all sequences of one model: maps each sequence's absolute token positions onto
// page slots, writes and reads token rows, grows, windows and truncates sequences.
namespace corvane::kv {

// One token's rows of one layer, laid out [head][dim] (num_kv_heads × head_dim values each).
struct LayerRows {
  std::span<const float> keys;
  std::span<const float> values;
};

// One layer of gathered KV, laid out [head][token][dim].
struct LayerKv {
  std::vector<float> keys;
  std::vector<float> values;
  std::uint64_t num_kv_heads = 0;
  std::uint64_t head_dim = 0;
};

// A sequence's retained KV. Token t is absolute position t when t < sink_len, else
// first_retained + (t − sink_len).
struct GatheredKv {
  std::vector<LayerKv> layers;
  std::uint64_t first_retained = 0;
  std::uint64_t sink_len = 0;
  std::uint64_t len = 0;
};

class PagedKvCache {
 public:
  // Page bookkeeping only: every tensor operation fails with TensorStorageNotConfigured.
  PagedKvCache(std::uint64_t page_size, std::uint64_t num_pages);
  // Both buffers of every layer stored as `dtype`.
  static PagedKvCache with_tensor_storage(std::uint64_t page_size, KvStorageDtype dtype,
                                          std::vector<LayerKvConfig> layer_configs,
                                          std::uint64_t num_pages);

  // Ids count up from 0 and are never reused.
  std::uint64_t create_sequence();
  // Removes the sequence and releases its pages; an unknown sequence is a no-op.
  KvResult<void> release_sequence(std::uint64_t seq);

  // Writes one token at the sequence's end and returns its position.
  KvResult<std::uint64_t> append_kv(std::uint64_t seq, std::span<const LayerRows> layers);
  // Writes one token at `position`: below the length it overwrites, at the length it appends.
  KvResult<void> append_layer_rows(std::uint64_t seq, std::uint64_t position,
                                   std::span<const LayerRows> layers);
  // Writes `count` tokens from `position` on as append_layer_rows would one after the other (a
  // failure keeps the tokens before the failing one), a page stretch at a time.
  KvResult<void> write_token_rows(std::uint64_t seq, std::uint64_t position, std::uint64_t count,
                                  std::span<const LayerRowRuns> layers);
  // The page behind a page-list index, ready to be written: promoted, copied when shared with
  // another holder, or newly allocated at the end of the list.
  KvResult<std::uint32_t> ensure_page(std::uint64_t seq, std::uint64_t index);
  // Grows the sequence by n slots without writing data.
  KvResult<void> reserve_tokens(std::uint64_t seq, std::uint64_t n);
  // Releases whole pages that fell out of the window, keeping ceil(sink / page_size) leading
  // pages as attention sinks; returns how many pages were dropped. Once a window has been
  // applied, another sink size (sinks or none) is refused with SinkSizeChanged until the
  // sequence is cut back into its sink region.
  KvResult<std::uint64_t> apply_sliding_window(std::uint64_t seq, std::uint64_t window,
                                               std::uint64_t sink);
  KvResult<std::uint64_t> drop_pages_outside_window(std::uint64_t seq, std::uint64_t window);
  KvResult<GatheredKv> gather_sequence(std::uint64_t seq) const;
  // The retained tokens gather_sequence would return, their rows written straight into the
  // caller's buffers a page run at a time (every row is written, so they need no clearing).
  // InvalidTensorShape when a layer's destination cannot hold them. A layer whose key and value
  // destinations are both empty is not read. With `from`, only the retained tokens from that
  // index on are read (into the same places), the caller's rows before it are left alone.
  KvResult<void> gather_rows_into(std::uint64_t seq, std::span<const LayerRowDests> layers,
                                  std::uint64_t from = 0) const;
  // (layer, head, key or value) rows gathered so far, over all sequences: what readers cost.
  std::uint64_t rows_read() const { return rows_read_; }
  // sink_len + sequence_len − first_retained: the token count a gather returns.
  KvResult<std::uint64_t> retained_len(std::uint64_t seq) const;
  KvResult<void> truncate_sequence(std::uint64_t seq, std::uint64_t new_len);
  // The compact slot of a retained position; PositionEvicted for one the window dropped.
  KvResult<std::uint64_t> physical_slot(std::uint64_t seq, std::uint64_t position) const;

  PageTable& table() { return table_; }
  const PageTable& table() const { return table_; }

 private:
  explicit PagedKvCache(PageTable table) : table_(std::move(table)) {}
  void release_pages(std::span<const std::uint32_t> pages);
  KvResult<void> check_sink_unchanged(std::uint64_t seq, std::uint64_t sink) const;

  PageTable table_;
  std::uint64_t next_sequence_id_ = 0;
  mutable std::uint64_t rows_read_ = 0;
};

}  // namespace corvane::kv

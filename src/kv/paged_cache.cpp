/*
 * Implements a paged key/value cache on top of a PageTable. Each sequence's absolute token
 * positions map to compact slots: sink positions keep their own slot, and later retained positions
 * shift down by first_retained − sink_len. Slot / page_size then picks an entry in the sequence's
 * page list. Writes validate shapes and positions, obtain writable pages through ensure_page, and
 * hand batches of per-page stretches to PageStorage; gathers read back a page run at a time.
 * Sliding windows erase whole pages after the sink pages and advance first_retained, while
 * truncation releases trailing pages and clears the window state once cut into the sink region.
 */
#include "kv/paged_cache.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "common/checked.h"

namespace corvane::kv {
namespace {

// b must be nonzero; e.g. ceil_div(10, 4) = 2 + 1 = 3. Unlike (a + b − 1) / b, it cannot overflow
// for large a.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Clamps at zero instead of wrapping, e.g. saturating_sub(3, 5) = 0.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Whether every row of `count` tokens of a layer lies within `size` values: the last row ends
// the furthest out.
bool rows_fit(std::uint64_t size, std::uint64_t heads, std::uint64_t head_dim,
              std::uint64_t head_stride, std::uint64_t token_stride, std::uint64_t count) {
  // With no heads, dims or tokens nothing is read, so any size fits; returning early also keeps
  // the `- 1`s below from wrapping.
  if (heads == 0 || head_dim == 0 || count == 0) return true;
  // The last value touched is at (heads−1)·head_stride + (count−1)·token_stride + head_dim − 1.
  // For example, with 2 heads, head_stride 8, token_stride 4, count 2 and head_dim 4, the end is 8
  // + 4 + 4 = 16, so size must be at least 16. Any overflow yields nullopt and the check fails.
  const auto head_end = common::checked_mul(heads - 1, head_stride);
  const auto token_end = common::checked_mul(count - 1, token_stride);
  const auto last = head_end && token_end ? common::checked_add(*head_end, *token_end) : std::nullopt;
  const auto end = last ? common::checked_add(*last, head_dim) : std::nullopt;
  return end && *end <= size;
}

}  // namespace

PagedKvCache::PagedKvCache(std::uint64_t page_size, std::uint64_t num_pages)
    : table_(page_size, num_pages) {}

PagedKvCache PagedKvCache::with_tensor_storage(std::uint64_t page_size, KvStorageDtype dtype,
                                               std::vector<LayerKvConfig> layer_configs,
                                               std::uint64_t num_pages) {
  return PagedKvCache(
      PageTable::with_uniform_dtype(page_size, num_pages, dtype, std::move(layer_configs)));
}

std::uint64_t PagedKvCache::create_sequence() {
  const std::uint64_t seq = next_sequence_id_;
  table_.register_sequence(seq);
  ++next_sequence_id_;
  return seq;
}

void PagedKvCache::release_pages(std::span<const std::uint32_t> pages) {
  for (std::uint32_t id : pages) table_.release_page(id);
}

KvResult<void> PagedKvCache::release_sequence(std::uint64_t seq) {
  const std::vector<std::uint32_t> pages = table_.remove_sequence(seq);
  release_pages(pages);
  return {};
}

KvResult<std::uint64_t> PagedKvCache::physical_slot(std::uint64_t seq,
                                                    std::uint64_t position) const {
  // sink_len doubles as the existence check; once it is present, first_retained is assumed present
  // too. Example: sink 4, first_retained 12 maps position 2 to slot 2, position 15 to 15 − 12 + 4
  // = 7, and rejects position 8.
  const auto sink = table_.sink_len(seq);
  if (!sink) return std::unexpected(KvError::sequence_not_found(seq));
  const std::uint64_t first = *table_.first_retained(seq);
  if (position < *sink) return position;
  if (position < first) return std::unexpected(KvError::position_evicted(position, first));
  return position - first + *sink;
}

KvResult<std::uint64_t> PagedKvCache::append_kv(std::uint64_t seq,
                                                std::span<const LayerRows> layers) {
  // The token goes at the current length, which is also the returned position.
  const auto len = table_.sequence_len(seq);
  if (!len) return std::unexpected(KvError::sequence_not_found(seq));
  if (auto written = append_layer_rows(seq, *len, layers); !written) {
    return std::unexpected(written.error());
  }
  return *len;
}

KvResult<void> PagedKvCache::append_layer_rows(std::uint64_t seq, std::uint64_t position,
                                               std::span<const LayerRows> layers) {
  if (!table_.tensor_config()) return std::unexpected(KvError::tensor_storage_not_configured());
  const std::vector<LayerKvConfig>& configs = table_.layer_configs();
  if (layers.size() != configs.size()) {
    return std::unexpected(KvError::invalid_tensor_shape(kWrongLayerCount));
  }
  std::vector<LayerRowRuns> runs;
  runs.reserve(layers.size());
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const LayerKvConfig& c = configs[l];
    // A single token's rows per layer, e.g. 8 heads × 64 dims = 512 values for keys and 512 for
    // values.
    const std::uint64_t row_values = c.num_kv_heads * c.head_dim;
    if (layers[l].keys.size() != row_values || layers[l].values.size() != row_values) {
      return std::unexpected(KvError::invalid_tensor_shape(kWrongRowLength));
    }
    // Both strides are head_dim: heads sit back to back in one token row, and the token stride is
    // never applied because count is 1.
    runs.push_back({{layers[l].keys, c.head_dim, c.head_dim},
                    {layers[l].values, c.head_dim, c.head_dim},
                    c.num_kv_heads,
                    c.head_dim});
  }
  return write_token_rows(seq, position, 1, runs);
}

KvResult<void> PagedKvCache::write_token_rows(std::uint64_t seq, std::uint64_t position,
                                              std::uint64_t count,
                                              std::span<const LayerRowRuns> layers) {
  if (!table_.tensor_config()) return std::unexpected(KvError::tensor_storage_not_configured());
  const std::vector<LayerKvConfig>& configs = table_.layer_configs();
  if (layers.size() != configs.size()) {
    return std::unexpected(KvError::invalid_tensor_shape(kWrongLayerCount));
  }
  // Returns before the sequence is looked up, so an empty write succeeds even for an unknown
  // sequence.
  if (count == 0) return {};
  // A layer's key or value run must reach every head of all `count` tokens, with the run's own
  // strides.
  const auto covers = [&](const RowRun& run, const LayerKvConfig& c) {
    return rows_fit(run.data.size(), c.num_kv_heads, c.head_dim, run.head_stride, run.token_stride,
                    count);
  };
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const LayerKvConfig& c = configs[l];
    if (layers[l].num_kv_heads != c.num_kv_heads || layers[l].head_dim != c.head_dim ||
        !covers(layers[l].keys, c) || !covers(layers[l].values, c)) {
      return std::unexpected(KvError::invalid_tensor_shape(kWrongRowLength));
    }
  }
  const auto len = table_.sequence_len(seq);
  if (!len) return std::unexpected(KvError::sequence_not_found(seq));
  const std::uint64_t first = *table_.first_retained(seq);
  const std::uint64_t sink = *table_.sink_len(seq);
  // Positions below the sink may be rewritten, but those in the gap [sink, first) that the window
  // dropped may not.
  if (position < first && position >= sink) {
    return std::unexpected(KvError::position_evicted(position, first));
  }
  // Equal to the length appends; anything beyond would leave a hole.
  if (position > *len) return std::unexpected(KvError::invalid_position(position, *len));
  const auto end = common::checked_add(position, count);
  if (!end) return std::unexpected(KvError::invalid_position(position, *len));
  // Each token extends the sequence before the next is checked, so a later token can only fail
  // by falling into the positions the window dropped after the sinks.
  std::uint64_t stop = *end;
  // Starting inside the sink with a gap after it, token `sink` would be an evicted position, so
  // writing stops there. Example: sink 4, first 12, position 2, count 5 gives stop 4, writes
  // positions 2 and 3, then fails below with position_evicted(4, 12).
  if (position < sink && sink < first && sink < stop) stop = sink;

  const std::uint64_t page_size = table_.page_size();
  // Only reported when at least one token will be written, and with the slot of the first one.
  if (position < stop) table_.mark_changed(seq, *physical_slot(seq, position));
  // The pages first, as token by token would take them, a batch at a time; then the rows of the
  // batch's pages, each source run front to back across them.
  constexpr std::size_t kBatch = 64;
  // At most 64 page stretches per batch, held in fixed arrays instead of a per-call allocation.
  std::array<PageStorage::Stretch, kBatch> stretches;
  std::array<KvPage*, kBatch> targets{};
  std::uint64_t length = *len;
  for (std::uint64_t p = position; p < stop;) {
    std::size_t taken = 0;
    std::optional<KvError> failure;
    // Example: page_size 16, slot 20, 30 tokens left gives offset 4 and n = min(30, 12) = 12,
    // filling the page's slots 4..15.
    while (taken < kBatch && p < stop) {
      // Retained positions sit in consecutive slots, so a stretch fills one page from `offset` on.
      const std::uint64_t slot = *physical_slot(seq, p);
      const std::uint64_t offset = slot % page_size;
      const std::uint64_t n = std::min(stop - p, page_size - offset);
      // A failure ends the batch, but the stretches taken before it are still written below, so
      // the result matches writing token by token up to the failing page.
      const auto id = ensure_page(seq, slot / page_size);
      if (!id) {
        failure = id.error();
        break;
      }
      if (auto promoted = table_.promote_page(*id); !promoted) {
        failure = promoted.error();
        break;
      }
      KvPage& page = *table_.page_mut(*id);
      table_.touch_page(*id);
      // `first` is the stretch's token offset into the source runs, so run row p − position lands
      // in page slot `offset`.
      stretches[taken] = {&page.storage, offset, n, p - position};
      targets[taken] = &page;
      ++taken;
      p += n;
    }
    PageStorage::write_stretches(page_size, configs, std::span(stretches).first(taken), layers);
    for (std::size_t i = 0; i < taken; ++i) {
      // The fill mark only rises, so an overwrite in the middle of a page keeps the rows after it
      // counted.
      targets[i]->filled = std::max(targets[i]->filled, stretches[i].slot + stretches[i].count);
      // Overwrites below the old length leave the length as it was; appends extend it to the
      // furthest position written.
      length = std::max(length, position + stretches[i].first + stretches[i].count);
    }
    // Stored after every batch, so a failure in a later batch still leaves the earlier batches
    // counted in the length.
    table_.set_sequence_len(seq, length);
    if (failure) return std::unexpected(*failure);
  }
  // Reached only when the stop was clamped at the sink; the tokens before it are already written.
  if (stop < *end) return std::unexpected(KvError::position_evicted(stop, first));
  return {};
}

KvResult<std::uint32_t> PagedKvCache::ensure_page(std::uint64_t seq, std::uint64_t index) {
  const std::vector<std::uint32_t>* pages = table_.sequence_pages(seq);
  if (pages == nullptr) return std::unexpected(KvError::sequence_not_found(seq));
  const std::uint64_t n = pages->size();
  const std::uint64_t page_size = table_.page_size();
  // Three cases: an existing entry, the next entry appended at the list end, or anything beyond.
  // The last fails; e.g. index 5 with 3 pages of 16 reports invalid_position(80, 48).
  if (index < n) {
    const std::uint32_t id = (*pages)[index];
    const KvPage* page = table_.page(id);
    if (page == nullptr) return std::unexpected(KvError::page_not_found(id));
    // A refcount of at most 1 means no other holder sees this page, so it can be written in place.
    if (page->refcount <= 1) {
      if (auto promoted = table_.promote_page(id); !promoted) {
        return std::unexpected(promoted.error());
      }
      return id;
    }
    // Shared with the prefix cache or another sequence: write into a private copy.
    const auto copy = table_.allocate_page(PageTier::device(0));
    if (!copy) {
      return std::unexpected(
          KvError::out_of_memory(1, table_.free_page_count(PageTier::device(0))));
    }
    const KvPage& shared = *table_.page(id);
    KvPage& fresh = *table_.page_mut(*copy);
    fresh.storage.copy_from(shared.storage);
    fresh.filled = shared.filled;
    table_.replace_sequence_page(seq, index, *copy);
    table_.release_page(id);
    return *copy;
  }
  if (index == n) {
    // Room in the list first: a page taken and then not listed would be owned by no one.
    std::vector<std::uint32_t>& list = *table_.sequence_pages_mut(seq);
    // Capacity doubles, starting at 4 (0 → 4, 4 → 8), before any page is allocated, so the push
    // below follows a successful allocation.
    if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(2 * list.capacity(), 4));
    const auto id = table_.allocate_page(PageTier::device(0));
    if (!id) {
      return std::unexpected(KvError::out_of_memory(1, table_.free_page_count(PageTier::device(0))));
    }
    table_.push_sequence_page(seq, *id);
    return *id;
  }
  return std::unexpected(KvError::invalid_position(index * page_size, n * page_size));
}

KvResult<void> PagedKvCache::reserve_tokens(std::uint64_t seq, std::uint64_t n) {
  const auto len = table_.sequence_len(seq);
  if (!len) return std::unexpected(KvError::sequence_not_found(seq));
  const auto target = common::checked_add(*len, n);
  if (!target) return std::unexpected(KvError::invalid_position(*len, *len));
  const std::uint64_t page_size = table_.page_size();
  // Goes token by token, so a slot's page is obtained even when it is the first slot of a new
  // page.
  for (std::uint64_t p = *len; p < *target; ++p) {
    const auto slot = physical_slot(seq, p);
    if (!slot) return std::unexpected(slot.error());
    const auto id = ensure_page(seq, *slot / page_size);
    if (!id) return std::unexpected(id.error());
    // On any failure the length stays unchanged, though pages ensure_page already appended remain
    // in the list.
    if (auto promoted = table_.promote_page(*id); !promoted) return promoted;
    KvPage& page = *table_.page_mut(*id);
    // Raises the fill mark to cover the slot, e.g. slot 20 with page_size 16 gives at least 5.
    page.filled = std::max(page.filled, *slot % page_size + 1);
  }
  table_.set_sequence_len(seq, *target);
  return {};
}

KvResult<std::uint64_t> PagedKvCache::apply_sliding_window(std::uint64_t seq, std::uint64_t window,
                                                           std::uint64_t sink) {
  if (window == 0) return std::unexpected(KvError::invalid_sliding_window());
  // Refuses a sink whose rounded size differs from the one already in effect; see
  // check_sink_unchanged.
  if (auto ok = check_sink_unchanged(seq, sink); !ok) return std::unexpected(ok.error());
  if (sink == 0) return drop_pages_outside_window(seq, window);
  const std::uint64_t page_size = table_.page_size();
  // The sink is rounded up to whole pages: sink 5 with page_size 4 gives 2 sink pages covering 8
  // tokens.
  const std::uint64_t sink_pages = ceil_div(sink, page_size);
  const auto sink_tokens = common::checked_mul(sink_pages, page_size);
  const auto len = table_.sequence_len(seq);
  if (!len) return std::unexpected(KvError::sequence_not_found(seq));
  // start is the first position the window keeps; with a length no greater than the window it is
  // 0.
  const std::uint64_t start = saturating_sub(*len, window);
  // A sink region beyond any representable position leaves nothing to drop.
  if (!sink_tokens || start <= *sink_tokens) return 0;
  // Before any windowing with sinks, retained positions begin right after the sink pages;
  // afterwards the stored value is used.
  const std::uint64_t first =
      *table_.sink_len(seq) == 0 ? *sink_tokens : *table_.first_retained(seq);
  // Rounding start down to a page boundary means only pages lying wholly before the window are
  // dropped.
  const std::uint64_t aligned = start - start % page_size;
  if (aligned <= first) {
    // Even with nothing dropped, the sink and first positions are recorded, so the sequence counts
    // as windowed from here on.
    table_.set_sink_len(seq, *sink_tokens);
    table_.set_first_retained(seq, first);
    return 0;
  }
  // Example: page_size 4, sink 5 (8 sink tokens), first 8, length 30 and window 10 give start 20
  // and (20 − 8) / 4 = 3 pages to drop.
  const std::uint64_t to_drop = (aligned - first) / page_size;
  std::vector<std::uint32_t>& pages = *table_.sequence_pages_mut(seq);
  // Keeps the sink pages and at least one page after them; e.g. 6 pages with 2 sink pages allows
  // at most 3 to be dropped.
  const std::uint64_t droppable = saturating_sub(saturating_sub(pages.size(), sink_pages), 1);
  const std::uint64_t count = std::min(to_drop, droppable);
  // With count 0, begin equals end and nothing is erased, whatever the offset.
  const auto begin = pages.begin() + static_cast<std::ptrdiff_t>(count > 0 ? sink_pages : 0);
  const auto end = begin + static_cast<std::ptrdiff_t>(count);
  // The ids are copied before the erase, which invalidates the iterators.
  const std::vector<std::uint32_t> dropped(begin, end);
  pages.erase(begin, end);
  release_pages(dropped);
  table_.set_sink_len(seq, *sink_tokens);
  // Continuing the example, first advances from 8 to 8 + 3·4 = 20.
  table_.set_first_retained(seq, first + count * page_size);
  return count;
}

KvResult<void> PagedKvCache::check_sink_unchanged(std::uint64_t seq, std::uint64_t sink) const {
  const auto kept = table_.sink_len(seq);
  if (!kept) return std::unexpected(KvError::sequence_not_found(seq));
  // Slots are laid out for the sink the sequence's window was first applied with; another one
  // would map positions onto the wrong slots.
  const bool windowed = *kept != 0 || *table_.first_retained(seq) != 0;
  const std::uint64_t page_size = table_.page_size();
  // Example with page_size 4 and a stored sink of 8: sink 5 rounds to 8 and is accepted, while
  // sink 9 (12) and sink 0 (0) are refused. An overflowing request is reported as the maximum
  // value.
  const auto asked = common::checked_mul(ceil_div(sink, page_size), page_size);
  if (windowed && (!asked || *asked != *kept)) {
    return std::unexpected(
        KvError::sink_size_changed(*kept, asked.value_or(std::numeric_limits<std::uint64_t>::max())));
  }
  return {};
}

KvResult<std::uint64_t> PagedKvCache::drop_pages_outside_window(std::uint64_t seq,
                                                                std::uint64_t window) {
  if (window == 0) return std::unexpected(KvError::invalid_sliding_window());
  const auto len = table_.sequence_len(seq);
  if (!len) return std::unexpected(KvError::sequence_not_found(seq));
  const std::uint64_t first = *table_.first_retained(seq);
  const std::uint64_t page_size = table_.page_size();
  // Tokens before the window that are still retained. Example: length 50, window 20, first 0 and
  // page_size 16 give excess 30, so 1 page is dropped and first becomes 16; a repeat call sees
  // excess 14 and drops nothing.
  const std::uint64_t excess = saturating_sub(saturating_sub(*len, window), first);
  if (excess < page_size) return 0;
  std::vector<std::uint32_t>& pages = *table_.sequence_pages_mut(seq);
  const std::uint64_t count = std::min<std::uint64_t>(excess / page_size, pages.size());
  const std::vector<std::uint32_t> dropped(pages.begin(),
                                           pages.begin() + static_cast<std::ptrdiff_t>(count));
  pages.erase(pages.begin(), pages.begin() + static_cast<std::ptrdiff_t>(count));
  table_.set_first_retained(seq, first + count * page_size);
  release_pages(dropped);
  return count;
}

KvResult<std::uint64_t> PagedKvCache::retained_len(std::uint64_t seq) const {
  const auto len = table_.sequence_len(seq);
  if (!len) return std::unexpected(KvError::sequence_not_found(seq));
  // Example: sink 8, length 30, first 20 gives 18 retained tokens; an unwindowed sequence has sink
  // and first 0 and returns its length.
  return saturating_sub(*table_.sink_len(seq) + *len, *table_.first_retained(seq));
}

KvResult<GatheredKv> PagedKvCache::gather_sequence(std::uint64_t seq) const {
  if (!table_.tensor_config()) return std::unexpected(KvError::tensor_storage_not_configured());
  const auto len = retained_len(seq);
  if (!len) return std::unexpected(len.error());
  GatheredKv out;
  out.first_retained = *table_.first_retained(seq);
  out.sink_len = *table_.sink_len(seq);
  out.len = *len;
  const std::vector<LayerKvConfig>& configs = table_.layer_configs();
  out.layers.reserve(configs.size());
  std::vector<LayerRowDests> dests;
  dests.reserve(configs.size());
  for (const LayerKvConfig& c : configs) {
    // Each layer is laid out [head][token][dim]. For example, 2 heads, 3 tokens and dim 4 give 24
    // values, and head 1, token 2 starts at 1·12 + 2·4 = 20.
    const std::uint64_t values = c.num_kv_heads * out.len * c.head_dim;
    LayerKv& layer = out.layers.emplace_back(
        LayerKv{std::vector<float>(values), std::vector<float>(values), c.num_kv_heads, c.head_dim});
    const std::uint64_t head_stride = out.len * c.head_dim;
    dests.push_back({{layer.keys, head_stride, c.head_dim}, {layer.values, head_stride, c.head_dim}});
  }
  if (auto ok = gather_rows_into(seq, dests); !ok) return std::unexpected(ok.error());
  return out;
}

KvResult<void> PagedKvCache::gather_rows_into(std::uint64_t seq, std::span<const LayerRowDests> layers,
                                              std::uint64_t from) const {
  if (!table_.tensor_config()) return std::unexpected(KvError::tensor_storage_not_configured());
  const std::vector<std::uint32_t>* pages = table_.sequence_pages(seq);
  if (pages == nullptr) return std::unexpected(KvError::sequence_not_found(seq));
  const std::uint64_t len = *retained_len(seq);
  const std::uint64_t page_size = table_.page_size();
  // The page list must cover every retained slot, e.g. 33 tokens with page_size 16 need 3 pages.
  if (ceil_div(len, page_size) > pages->size()) {
    return std::unexpected(KvError::invalid_position(len, pages->size() * page_size));
  }
  const std::vector<LayerKvConfig>& configs = table_.layer_configs();
  if (layers.size() != configs.size()) {
    return std::unexpected(KvError::invalid_tensor_shape(kWrongLayerCount));
  }
  const auto skipped = [&](std::size_t l) { return layers[l].keys.data.empty() && layers[l].values.data.empty(); };
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const LayerKvConfig& c = configs[l];
    if (skipped(l)) continue;
    for (const RowDest* d : {&layers[l].keys, &layers[l].values}) {
      // Destinations are checked for the full retained length even when `from` is later, since
      // rows are placed by retained token index.
      if (!rows_fit(d->data.size(), c.num_kv_heads, c.head_dim, d->head_stride, d->token_stride, len)) {
        return std::unexpected(KvError::invalid_tensor_shape(kWrongRowLength));
      }
    }
  }
  // Slots are consecutive, so each page holds one run of tokens; a (layer, head) row run of a
  // page goes over in one call.
  std::uint64_t heads_read = 0;
  for (std::size_t l = 0; l < configs.size(); ++l) {
    if (!skipped(l)) heads_read += configs[l].num_kv_heads;
  }
  // Retained token t sits in slot t, because slots are compact, so s is both the slot read and the
  // destination token index.
  for (std::uint64_t s = from; s < len;) {
    const std::uint32_t id = (*pages)[s / page_size];
    const KvPage* page = table_.page(id);
    if (page == nullptr) return std::unexpected(KvError::page_not_found(id));
    const std::uint64_t offset = s % page_size;
    const std::uint64_t n = std::min(page_size - offset, len - s);
    page->storage.read_slots(page_size, configs, offset, n, layers, s);
    // Counts keys and values per token per head of the layers read, e.g. 16 tokens over 8 heads
    // add 256.
    rows_read_ += 2 * n * heads_read;
    s += n;
  }
  return {};
}

KvResult<void> PagedKvCache::truncate_sequence(std::uint64_t seq, std::uint64_t new_len) {
  const auto len = table_.sequence_len(seq);
  if (!len) return std::unexpected(KvError::sequence_not_found(seq));
  const std::uint64_t first = *table_.first_retained(seq);
  const std::uint64_t sink = *table_.sink_len(seq);
  // Cutting to nothing needs no kept position, even where a window evicted the first ones.
  if (new_len > 0 && new_len < first && new_len >= sink) {
    return std::unexpected(KvError::position_evicted(new_len, first));
  }
  // The length can only shrink or stay the same here; growing goes through writes or
  // reserve_tokens.
  if (new_len > *len) return std::unexpected(KvError::invalid_position(new_len, *len));
  const std::uint64_t page_size = table_.page_size();
  // The slot new_len would occupy is the first one dropped; keep is the number of pages holding
  // the slots below it, e.g. slot 20 with page_size 16 keeps 2.
  const std::uint64_t slot = new_len == 0 ? 0 : *physical_slot(seq, new_len);
  const std::uint64_t keep = ceil_div(slot, page_size);
  std::vector<std::uint32_t>& pages = *table_.sequence_pages_mut(seq);
  if (keep < pages.size()) {
    // Released where they lie: a cut allocates nothing, so it holds when memory has run out.
    release_pages(std::span<const std::uint32_t>(pages).subspan(keep));
    pages.resize(keep);
  }
  // A page that another holder shares keeps its own fill mark.
  if (slot > 0 && !pages.empty()) {
    KvPage* last = table_.page_mut(pages.back());
    // The last kept page's fill becomes the number of its kept slots, e.g. slot 20 gives (19 % 16)
    // + 1 = 4 and slot 32 gives 16.
    if (last != nullptr && last->refcount <= 1) last->filled = (slot - 1) % page_size + 1;
  }
  table_.set_sequence_len(seq, new_len);
  // Below the sink every position maps to its own slot, so clearing the window state keeps the
  // mapping intact and lets a later window use a different sink size.
  if (new_len < sink || new_len == 0) {
    table_.set_sink_len(seq, 0);
    table_.set_first_retained(seq, 0);
  }
  return {};
}

}  // namespace corvane::kv

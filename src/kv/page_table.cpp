/*
 * Keeps the pages of one KV cache and the bookkeeping around them. compute_layout fixes, once per
 * table, where each layer's key and value buffer lies in a page's four arrays, and every
 * PageStorage shares that layout. Its writers store rows as f32 or quantise them with one scale
 * per row, and its readers decode them back. PageTable hands out page ids from free lists,
 * untouched initial ids or fresh ids, counts references, and stamps recency for
 * least-recently-used demotion so that device residency stays within capacity_. Sequence records
 * hold page lists, lengths and a lowest-changed-slot mark that take_changed_from hands over and
 * resets.
 */
#include "kv/page_table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/checked.h"
#include "common/fp8.h"
#include "kv/row_codec.h"

namespace corvane::kv {
namespace {

using common::checked_add;
using common::checked_mul;

// Ceiling at which retain_page stops counting, so the 32-bit count cannot wrap to zero.
constexpr std::uint32_t kMaxRefcount = std::numeric_limits<std::uint32_t>::max();

// Largest finite magnitude of each quantised code, so that a row's absmax maps onto the top code;
// F32 rows are never scaled and fall through to 1.0.
float max_code_value(KvStorageDtype dtype) {
  switch (dtype) {
    case KvStorageDtype::Int8:
      return 127.0f;
    case KvStorageDtype::Fp8E4M3:
      return 448.0f;
    case KvStorageDtype::Fp8E5M2:
      return 57344.0f;
    case KvStorageDtype::F32:
      break;
  }
  return 1.0f;
}

// Unwraps a checked_add or checked_mul result, turning overflow (an empty optional) into
// std::logic_error so an oversized layout fails while the table is being built.
std::uint64_t must(std::optional<std::uint64_t> v) {
  if (!v) throw std::logic_error("KV page layout exceeds the addressable size");
  return *v;
}

// Buffer b belongs to layer b / 2 and takes its offsets from the running totals of its dtype's
// array, so buffers of one dtype are packed back to back. Example: two layers, page_size 16, 4
// heads, head_dim 64, dtypes {F32, F32, Int8, Int8}. Each buffer has 64 rows and 4096 elements.
// Buffers 0 and 1 sit at f32 offsets 0 and 4096, and buffers 2 and 3 at int8 offsets 0 and 4096
// with scale offsets 0 and 64.
std::shared_ptr<const PageLayout> compute_layout(
    std::uint64_t page_size, const std::vector<LayerKvConfig>& layers,
    const std::optional<std::vector<KvStorageDtype>>& dtypes) {
  auto layout = std::make_shared<PageLayout>();
  // With no layers or no dtypes the layout is empty with zero totals: the table keeps bookkeeping
  // only and every page array has size zero.
  if (layers.empty() || !dtypes) return layout;
  for (std::size_t buffer = 0; buffer < dtypes->size(); ++buffer) {
    const LayerKvConfig& layer = layers[buffer / 2];
    const KvStorageDtype dtype = (*dtypes)[buffer];
    // Offsets are recorded before the totals grow, so each buffer starts where the previous buffer
    // of its dtype ended.
    layout->buffers.push_back(PageBufferLayout{layout->f32_total, layout->int8_total,
                                               layout->fp8_total, layout->scale_total, dtype});
    // One row per (head, slot), overflow-checked like every size here.
    const std::uint64_t rows = must(checked_mul(page_size, layer.num_kv_heads));
    const std::uint64_t elements = must(checked_mul(rows, layer.head_dim));
    switch (dtype) {
      case KvStorageDtype::F32:
        layout->f32_total = must(checked_add(layout->f32_total, elements));
        break;
      case KvStorageDtype::Int8:
        layout->int8_total = must(checked_add(layout->int8_total, elements));
        // Quantised buffers also take one scale per row.
        layout->scale_total = must(checked_add(layout->scale_total, rows));
        break;
      case KvStorageDtype::Fp8E4M3:
      case KvStorageDtype::Fp8E5M2:
        layout->fp8_total = must(checked_add(layout->fp8_total, elements));
        layout->scale_total = must(checked_add(layout->scale_total, rows));
        break;
    }
  }
  // Every array must also be addressable in bytes.
  must(checked_mul(layout->f32_total, std::uint64_t{sizeof(float)}));
  // The int8 and fp8 totals count one byte per element, so only the two float arrays need this
  // byte check.
  must(checked_mul(layout->scale_total, std::uint64_t{sizeof(float)}));
  return layout;
}

}  // namespace

// Names each dtype; "unknown" covers a value outside the enum.
std::string_view to_string(KvStorageDtype dtype) {
  switch (dtype) {
    case KvStorageDtype::F32:
      return "F32";
    case KvStorageDtype::Int8:
      return "Int8";
    case KvStorageDtype::Fp8E4M3:
      return "Fp8E4M3";
    case KvStorageDtype::Fp8E5M2:
      return "Fp8E5M2";
  }
  return "unknown";
}

// Single-value form of the FP8 narrowing in common/fp8.h, choosing E5M2 or E4M3 by the flag.
std::uint8_t encode_fp8(bool e5m2, float x) {
  return e5m2 ? common::f32_to_fp8_e5m2_bits(x) : common::f32_to_fp8_e4m3_bits(x);
}

// --- PageStorage ---

void PageStorage::allocate() {
  // Idempotent: a second call keeps the data, and a storage without a layout stays unallocated.
  // Scales start at 1.0, the same state clear restores.
  if (allocated_ || !layout_) return;
  f32_values_.assign(layout_->f32_total, 0.0f);
  int8_values_.assign(layout_->int8_total, 0);
  fp8_values_.assign(layout_->fp8_total, 0);
  scales_.assign(layout_->scale_total, 1.0f);
  allocated_ = true;
}

// Keeps the arrays' sizes and the allocated flag and resets only their contents; an unallocated
// storage has nothing to reset.
void PageStorage::clear() {
  if (!allocated_) return;
  std::fill(f32_values_.begin(), f32_values_.end(), 0.0f);
  std::fill(int8_values_.begin(), int8_values_.end(), std::int8_t{0});
  std::fill(fp8_values_.begin(), fp8_values_.end(), std::uint8_t{0});
  std::fill(scales_.begin(), scales_.end(), 1.0f);
}

// An unallocated source is copied as cleared contents rather than by dropping this page's arrays.
// Otherwise all four arrays are copied and this storage counts as allocated, even if it was not
// before.
void PageStorage::copy_from(const PageStorage& other) {
  if (!other.allocated_) {
    clear();
    return;
  }
  f32_values_ = other.f32_values_;
  int8_values_ = other.int8_values_;
  fp8_values_ = other.fp8_values_;
  scales_ = other.scales_;
  allocated_ = true;
}

std::span<const PageBufferLayout> PageStorage::layouts() const {
  if (!layout_) return {};
  return layout_->buffers;
}

// Size the arrays take once allocated, whether or not they are yet. Continuing the layout example:
// 8192 floats, 8192 int8 codes and 128 scales give 32768 + 8192 + 512 = 41472 bytes.
std::uint64_t PageStorage::byte_size() const {
  if (!layout_) return 0;
  return layout_->f32_total * sizeof(float) + layout_->int8_total + layout_->fp8_total +
         layout_->scale_total * sizeof(float);
}

void PageStorage::write_row(std::uint64_t page_size, std::uint64_t head_dim, std::size_t buffer,
                            std::uint64_t head, std::uint64_t slot,
                            std::span<const float> values) {
  // Arrays are sized on the first write, so writing is what makes a page cost buffer memory.
  allocate();
  // Buffers are [head][slot][dim], so the row of (head, slot) is slot + page_size * head:
  // page_size 16, head 2 and slot 5 give row 37. buffers.at throws std::out_of_range for a buffer
  // index past the layout.
  store_row(layout_->buffers.at(buffer), slot + page_size * head, head_dim, values);
}

void PageStorage::write_rows(std::uint64_t page_size, std::uint64_t head_dim, std::size_t buffer,
                             std::uint64_t head, std::uint64_t slot, std::uint64_t count,
                             std::span<const float> values, std::uint64_t stride) {
  // Zero rows neither allocate nor write.
  if (count == 0) return;
  allocate();
  write_run(layout_->buffers.at(buffer), slot + page_size * head, head_dim, count, values.data(), stride);
}

void PageStorage::write_stretches(std::uint64_t page_size, std::span<const LayerKvConfig> configs,
                                  std::span<const Stretch> stretches, std::span<const LayerRowRuns> layers) {
  // Measured on 1 MiB f32 pages: page by page, every page reads a short piece of each of the
  // source's (layer, head) runs, and the export of a sequence ran at about 0.6 of a memcpy of
  // its bytes; run by run across the pages, near 1.
  for (const Stretch& s : stretches) {
    // Every target is sized before any row is written, so a std::bad_alloc leaves no row written.
    if (s.count > 0) s.storage->allocate();
  }
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const LayerKvConfig& c = configs[l];
    for (std::size_t kv = 0; kv < 2; ++kv) {
      // kv 0 is the layer's keys and kv 1 its values, matching buffers 2l and 2l + 1.
      const RowRun& in = kv == 0 ? layers[l].keys : layers[l].values;
      const std::size_t buffer = 2 * l + kv;
      for (std::uint64_t h = 0; h < c.num_kv_heads; ++h) {
        for (const Stretch& s : stretches) {
          if (s.count == 0) continue;
          // The source of stretch s begins at its token `first` within head h, and the target is
          // the stretch's slot within head h of its page.
          s.storage->write_run(s.storage->layout_->buffers.at(buffer), s.slot + page_size * h, c.head_dim, s.count,
                               in.data.data() + h * in.head_stride + s.first * in.token_stride, in.token_stride);
        }
      }
    }
  }
}

// The rows must stay within one head: a slot + count past page_size would run into the next head's
// rows. Row i is read from values + i * stride.
void PageStorage::write_run(const PageBufferLayout& b, std::uint64_t row, std::uint64_t head_dim,
                            std::uint64_t count, const float* values, std::uint64_t stride) {
  // A head's slots are consecutive rows, so densely packed f32 rows go over in one copy.
  if (b.dtype == KvStorageDtype::F32) {
    float* out = f32_values_.data() + b.f32_offset + row * head_dim;
    if (stride == head_dim) {
      // Example: 8 rows of head_dim 128 at stride 128 are 1024 floats, 4096 bytes, moved in one
      // memcpy.
      std::memcpy(out, values, count * head_dim * sizeof(float));
      return;
    }
    // Strided sources are copied row by row.
    for (std::uint64_t i = 0; i < count; ++i) {
      std::memcpy(out + i * head_dim, values + i * stride, head_dim * sizeof(float));
    }
    return;
  }
  // Quantising is slow enough for the source to fall behind; rows a few ahead are fetched while
  // this one is converted.
  constexpr std::uint64_t kAhead = 4;
  // 16 floats fill 64 bytes, so each prefetch covers one such span of the row four ahead; head_dim
  // 128 issues 8 prefetches per row.
  constexpr std::uint64_t kLine = 64 / sizeof(float);
  for (std::uint64_t i = 0; i < count; ++i) {
    // The last four rows have no row four ahead, so they issue no prefetch.
    if (i + kAhead < count) {
      const float* next = values + (i + kAhead) * stride;
      for (std::uint64_t d = 0; d < head_dim; d += kLine) __builtin_prefetch(next + d);
    }
    store_row(b, row + i, head_dim, std::span<const float>(values + i * stride, head_dim));
  }
}

void PageStorage::store_row(const PageBufferLayout& b, std::uint64_t row, std::uint64_t head_dim,
                            std::span<const float> values) {
  // Element offset of the row inside the buffer; its scale sits at index `row` of the buffer's
  // scales.
  const std::uint64_t first = row * head_dim;
  // At most head_dim values are stored, and a shorter span stores only its own values.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(values.size(), head_dim));
  if (b.dtype == KvStorageDtype::F32) {
    std::copy_n(values.data(), n, f32_values_.data() + b.f32_offset + first);
    return;
  }
  const std::span<const float> row_values = values.first(n);
  const float absmax = row_codec::finite_absmax(row_values);
  // The scale maps the row's largest finite magnitude onto the top code: an Int8 row with absmax
  // 2.54 gets scale 0.02, so 2.54 becomes code 127. An all-zero row keeps scale 1.0, as a cleared
  // page holds, rather than 0.
  const float scale = absmax == 0.0f ? 1.0f : absmax / max_code_value(b.dtype);
  scales_[b.scale_offset + row] = scale;
  if (b.dtype == KvStorageDtype::Int8) {
    row_codec::quantise_int8(row_values, scale, int8_values_.data() + b.int8_offset + first);
    return;
  }
  row_codec::encode_fp8(b.dtype == KvStorageDtype::Fp8E5M2, row_values, scale,
                        fp8_values_.data() + b.fp8_offset + first);
}

float PageStorage::read_value(std::uint64_t page_size, std::uint64_t head_dim, std::size_t buffer,
                              std::uint64_t head, std::uint64_t slot, std::uint64_t dim) const {
  // An unallocated page reads as zeros.
  if (!allocated_) return 0.0f;
  const PageBufferLayout& b = layout_->buffers.at(buffer);
  const std::uint64_t row = slot + page_size * head;
  const std::uint64_t index = row * head_dim + dim;
  switch (b.dtype) {
    case KvStorageDtype::F32:
      return f32_values_[b.f32_offset + index];
    case KvStorageDtype::Int8:
      // Codes are multiplied by their row's scale: code -64 with scale 0.02 reads as -1.28.
      return static_cast<float>(int8_values_[b.int8_offset + index]) * scales_[b.scale_offset + row];
    case KvStorageDtype::Fp8E4M3:
    case KvStorageDtype::Fp8E5M2:
      return row_codec::decode_fp8_one(b.dtype == KvStorageDtype::Fp8E5M2,
                                       fp8_values_[b.fp8_offset + index]) *
             scales_[b.scale_offset + row];
  }
  return 0.0f;
}

void PageStorage::read_row(std::uint64_t page_size, std::uint64_t head_dim, std::size_t buffer,
                           std::uint64_t head, std::uint64_t slot, std::span<float> out) const {
  // Only the first min(out.size(), head_dim) values are decoded, so a short output span receives a
  // prefix of the row.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), head_dim));
  if (!allocated_) {
    std::fill_n(out.data(), n, 0.0f);
    return;
  }
  decode_rows(layout_->buffers.at(buffer), slot + page_size * head, 1, head_dim, n, out.data(), n);
}

void PageStorage::read_rows(std::uint64_t page_size, std::uint64_t head_dim, std::size_t buffer,
                            std::uint64_t head, std::uint64_t slot, std::uint64_t count, float* out,
                            std::uint64_t stride) const {
  if (count == 0) return;
  if (!allocated_) {
    // Zeros go to each row at its stride, and the gaps between rows are left untouched.
    for (std::uint64_t i = 0; i < count; ++i) std::fill_n(out + i * stride, head_dim, 0.0f);
    return;
  }
  decode_rows(layout_->buffers.at(buffer), slot + page_size * head, count, head_dim, head_dim, out,
              stride);
}

void PageStorage::read_slots(std::uint64_t page_size, std::span<const LayerKvConfig> configs,
                             std::uint64_t slot, std::uint64_t count, std::span<const LayerRowDests> layers,
                             std::uint64_t first) const {
  if (count == 0) return;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    // A layer with no destinations at all is skipped; the caller chooses which layers are read.
    if (layers[l].keys.data.empty() && layers[l].values.data.empty()) continue;
    const LayerKvConfig& c = configs[l];
    for (std::size_t kv = 0; kv < 2; ++kv) {
      const RowDest& out = kv == 0 ? layers[l].keys : layers[l].values;
      const std::size_t buffer = 2 * l + kv;
      for (std::uint64_t h = 0; h < c.num_kv_heads; ++h) {
        // Head h's destination starts at the caller's token `first`, and the decoded rows are
        // spaced by the destination's token stride.
        float* to = out.data.data() + h * out.head_stride + first * out.token_stride;
        if (!allocated_) {
          // Zeros per head and per token, as read_rows gives for an unallocated page.
          for (std::uint64_t i = 0; i < count; ++i) std::fill_n(to + i * out.token_stride, c.head_dim, 0.0f);
          continue;
        }
        decode_rows(layout_->buffers.at(buffer), slot + page_size * h, count, c.head_dim, c.head_dim, to,
                    out.token_stride);
      }
    }
  }
}

void PageStorage::decode_rows(const PageBufferLayout& b, std::uint64_t row, std::uint64_t count,
                              std::uint64_t head_dim, std::size_t n, float* out,
                              std::uint64_t stride) const {
  const std::uint64_t first = row * head_dim;
  switch (b.dtype) {
    case KvStorageDtype::F32: {
      const float* in = f32_values_.data() + b.f32_offset + first;
      // A head's slots are consecutive rows: packed destinations take them in one copy.
      if (stride == head_dim && n == head_dim) {
        std::copy_n(in, count * head_dim, out);
        return;
      }
      for (std::uint64_t i = 0; i < count; ++i) std::copy_n(in + i * head_dim, n, out + i * stride);
      return;
    }
    case KvStorageDtype::Int8:
      // Each row is decoded with its own scale, at scale_offset + row + i.
      for (std::uint64_t i = 0; i < count; ++i) {
        row_codec::dequantise_int8(int8_values_.data() + b.int8_offset + first + i * head_dim, n,
                                   scales_[b.scale_offset + row + i], out + i * stride);
      }
      return;
    case KvStorageDtype::Fp8E4M3:
    case KvStorageDtype::Fp8E5M2:
      for (std::uint64_t i = 0; i < count; ++i) {
        row_codec::decode_fp8(b.dtype == KvStorageDtype::Fp8E5M2,
                              fp8_values_.data() + b.fp8_offset + first + i * head_dim, n,
                              scales_[b.scale_offset + row + i], out + i * stride);
      }
      return;
  }
}

// --- PageTable construction ---

PageTable::PageTable(std::uint64_t page_size, std::uint64_t num_pages,
                     std::optional<PageTensorConfig> config,
                     std::optional<std::vector<KvStorageDtype>> buffer_dtypes) {
  std::vector<LayerKvConfig> layers;
  if (config) {
    // The layout is computed from the table's page_size, so it must equal the config's.
    if (page_size != config->page_size) throw std::logic_error("page_size must match tensor config");
    // Zero layers, heads or head size would give an empty or zero-size layout, so they are
    // rejected here.
    if (page_size == 0 || config->num_layers == 0 || config->num_kv_heads == 0 ||
        config->head_dim == 0) {
      throw std::logic_error("invalid page tensor config");
    }
    // A uniform config becomes one identical LayerKvConfig per layer.
    layers.assign(config->num_layers, LayerKvConfig{config->num_kv_heads, config->head_dim});
  }
  init(page_size, num_pages, config, std::move(layers), std::move(buffer_dtypes));
}

void PageTable::init(std::uint64_t page_size, std::uint64_t num_pages,
                     std::optional<PageTensorConfig> config, std::vector<LayerKvConfig> layers,
                     std::optional<std::vector<KvStorageDtype>> buffer_dtypes) {
  // Checked here as well because a table without a config reaches init with no other validation.
  if (page_size == 0) throw std::logic_error("page_size must be greater than zero");
  if (config && !buffer_dtypes) {
    // Without explicit dtypes, every key and value buffer takes the config's storage dtype.
    buffer_dtypes = std::vector<KvStorageDtype>(layers.size() * 2, config->storage_dtype);
  }
  // An empty layer list skips the count check, and compute_layout then yields an empty layout.
  if (buffer_dtypes && !layers.empty() && buffer_dtypes->size() != layers.size() * 2) {
    throw std::logic_error("buffer_dtypes must hold two entries per layer");
  }
  layer_configs_ = std::move(layers);
  buffer_dtypes_ = std::move(buffer_dtypes);
  tensor_config_ = config;
  page_size_ = page_size;
  set_page_budget(num_pages);
  layout_ = compute_layout(page_size_, layer_configs_, buffer_dtypes_);
  // operator[] creates the device(0) and host free lists up front, so release_page finds a list
  // for these tiers without allocating.
  free_lists_[PageTier::device(0)];
  free_lists_[PageTier::host()];
}

PageTable PageTable::with_layer_configs(std::uint64_t page_size, std::uint64_t num_pages,
                                        KvStorageDtype storage_dtype,
                                        std::vector<LayerKvConfig> layer_configs,
                                        std::vector<KvStorageDtype> buffer_dtypes) {
  if (layer_configs.empty()) throw std::logic_error("layer_configs must be non-empty");
  for (const LayerKvConfig& layer : layer_configs) {
    if (layer.num_kv_heads == 0 || layer.head_dim == 0) {
      throw std::logic_error("invalid per-layer tensor config");
    }
  }
  // The summary config records the layer count and layer 0's shape; the per-layer shapes stay in
  // layer_configs_.
  const PageTensorConfig config{layer_configs.size(), layer_configs[0].num_kv_heads,
                                layer_configs[0].head_dim, page_size, storage_dtype};
  // The private default constructor bypasses the uniform-config path; init does the remaining
  // checks, including the two-dtypes-per-layer count.
  PageTable table;
  table.init(page_size, num_pages, config, std::move(layer_configs), std::move(buffer_dtypes));
  return table;
}

PageTable PageTable::with_uniform_dtype(std::uint64_t page_size, std::uint64_t num_pages,
                                        KvStorageDtype storage_dtype,
                                        std::vector<LayerKvConfig> layer_configs) {
  // Two identical dtypes per layer, for keys and values.
  std::vector<KvStorageDtype> dtypes(layer_configs.size() * 2, storage_dtype);
  return with_layer_configs(page_size, num_pages, storage_dtype, std::move(layer_configs),
                            std::move(dtypes));
}

void PageTable::set_page_budget(std::uint64_t num_pages) {
  // One id per uint32 value, 2^32 in all; a budget may take every one of them.
  constexpr std::uint64_t kIdSpace = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  if (num_pages > kIdSpace) throw std::logic_error("num_pages exceeds the 32-bit page id space");
  capacity_ = num_pages;
  initial_pages_ = num_pages;
  untouched_initial_ = num_pages;
  // With every id taken by an initial page, no page can be created beyond them.
  page_ids_exhausted_ = num_pages == kIdSpace;
  // Fresh ids start right after the initial ones: a budget of 4 gives initial ids 0 to 3 and a
  // first fresh id of 4.
  next_page_id_ = page_ids_exhausted_ ? 0 : static_cast<std::uint32_t>(num_pages);
}

// --- Pages ---

KvPage* PageTable::find_or_make(std::uint32_t id) const {
  // unordered_map keeps element addresses stable across inserts, so returned pointers survive
  // later emplaces.
  if (auto it = pages_.find(id); it != pages_.end()) return &it->second;
  // Ids at or above the budget exist only once allocate_page has created them; any other unknown
  // id is not a page.
  if (id >= initial_pages_) return nullptr;
  KvPage page;
  page.id = id;
  // A record made by a look is an idle device(0) page, with refcount 0 and storage that has no
  // arrays yet.
  page.tier = PageTier::device(0);
  page.storage = PageStorage(layout_);
  return &pages_.emplace(id, std::move(page)).first->second;
}

KvPage* PageTable::find(std::uint32_t id) {
  auto it = pages_.find(id);
  return it == pages_.end() ? nullptr : &it->second;
}

const KvPage* PageTable::page(std::uint32_t id) const { return find_or_make(id); }
KvPage* PageTable::page_mut(std::uint32_t id) { return find_or_make(id); }

std::optional<PageTable::FreeSlot> PageTable::peek_free(PageTier tier) const {
  // Explicit entries come first; only when the list is empty are untouched initial pages used.
  if (auto it = free_lists_.find(tier); it != free_lists_.end() && it->second.size > 0) {
    return FreeSlot{tier, false, it->second.head};
  }
  if (tier == PageTier::device(0) && untouched_initial_ > 0) {
    // Untouched ids are given from the top down. With 4 untouched, id 3 goes first, then 2, so the
    // remaining ones are always [0, untouched_initial_).
    return FreeSlot{tier, true, static_cast<std::uint32_t>(untouched_initial_ - 1)};
  }
  return std::nullopt;
}

// Commits what peek_free chose, so nothing may change that list or count between the two calls.
void PageTable::take_free(const FreeSlot& slot) {
  if (slot.untouched) {
    --untouched_initial_;
    return;
  }
  FreeList& list = free_lists_.find(slot.list)->second;
  // Pops the head by following its record's next_free; listed pages always have records, because
  // only release_page pushes them and it works on existing records.
  list.head = pages_.find(slot.id)->second.next_free;
  --list.size;
}

void PageTable::hand_out(KvPage& page, PageTier tier) {
  // Resets the page for a new owner: one reference, nothing filled, a fresh stamp, and one more
  // resident when the page is on a device.
  page.refcount = 1;
  page.tier = tier;
  page.filled = 0;
  stamp(page);
  if (tier.is_device()) ++resident_;
}

std::optional<std::uint32_t> PageTable::allocate_page(PageTier tier) {
  // What allocates comes first (the tier's free list, the page's record and arrays); the steps
  // that take the page cannot fail.
  free_lists_.try_emplace(tier);
  KvPage* victim = nullptr;
  // resident_ counts in-use device pages of every qualifier against the single capacity_.
  if (tier.is_device() && resident_ >= capacity_) {
    // Room is made whatever the page's source, so the resident count never passes capacity.
    victim = lru_victim(std::nullopt);
    if (victim == nullptr) return std::nullopt;
  }
  std::optional<FreeSlot> slot = peek_free(tier);
  // Pages released while demoted wait on the host list; reuse them before creating new ones so
  // the table stays as small as its peak use.
  if (!slot && tier.is_device()) slot = peek_free(PageTier::host());
  // Host pages are only reused, never created, so a host tier with no free page fails.
  if (!slot && !tier.is_device()) return std::nullopt;
  KvPage* page = nullptr;
  if (slot) {
    page = find_or_make(slot->id);
    if (page == nullptr) return std::nullopt;
    // A free page is already clear (release clears it); a never-used one gets its arrays now.
    page->storage.allocate();
  } else {
    // Past the last 32-bit id no new page can be made.
    if (page_ids_exhausted_) return std::nullopt;
    KvPage fresh;
    fresh.id = next_page_id_;
    fresh.storage = PageStorage(layout_);
    fresh.storage.allocate();
    // The victim pointer stays valid across this insert, since unordered_map does not move its
    // elements.
    page = &pages_.emplace(fresh.id, std::move(fresh)).first->second;
  }
  // Committing starts here; every step below changes only counters and fields.
  if (victim != nullptr) {
    victim->tier = PageTier::host();
    --resident_;
  }
  if (slot) {
    take_free(*slot);
  } else if (next_page_id_ == std::numeric_limits<std::uint32_t>::max()) {
    page_ids_exhausted_ = true;
  } else {
    ++next_page_id_;
  }
  hand_out(*page, tier);
  return page->id;
}

bool PageTable::retain_page(std::uint32_t id) {
  // A page without a record was never handed out: it is free.
  KvPage* page = find(id);
  if (page == nullptr || page->refcount == 0) return false;
  // The count sticks at kMaxRefcount rather than wrapping.
  if (page->refcount < kMaxRefcount) ++page->refcount;
  stamp(*page);
  return true;
}

void PageTable::release_page(std::uint32_t id) {
  KvPage* page = find(id);
  if (page == nullptr || page->refcount == 0) return;
  // Only the last release frees the page.
  if (--page->refcount > 0) return;
  page->filled = 0;
  // Cleared now, so allocate_page can reuse the page without clearing it again.
  page->storage.clear();
  // A demoted page was already taken off resident_ when it left the device.
  if (page->tier.is_device()) --resident_;
  // Every tier a page can be in has its list: device 0 and host from the start, any other from
  // the allocation that gave the page its tier.
  FreeList& list = free_lists_.find(page->tier)->second;
  // The page is pushed on the list of the tier it had, so a page released while on the host goes
  // to the host list.
  page->next_free = list.head;
  list.head = id;
  ++list.size;
}

KvResult<void> PageTable::promote_page(std::uint32_t id) {
  KvPage* page = find_or_make(id);
  if (page == nullptr) return std::unexpected(KvError::page_not_found(id));
  // An already resident page only gets a fresh stamp.
  if (page->tier.is_device()) {
    stamp(*page);
    return {};
  }
  // With no device budget, no page can be promoted.
  if (capacity_ == 0) return std::unexpected(KvError::out_of_memory(1, 0));
  const bool in_use = page->refcount > 0;
  // Only in-use pages count toward resident_, so only they may need another page demoted; the page
  // itself is excluded from that search.
  if (in_use && resident_ >= capacity_) {
    if (auto demoted = demote_lru_page(id); !demoted) return std::unexpected(demoted.error());
  }
  page->tier = PageTier::device(0);
  if (in_use) ++resident_;
  stamp(*page);
  return {};
}

// Scans every record: the oldest last_use wins, and equal stamps go to the lower id, so the choice
// is deterministic. Free pages and host pages are never chosen.
KvPage* PageTable::lru_victim(std::optional<std::uint32_t> exclude) {
  KvPage* victim = nullptr;
  for (auto& [id, page] : pages_) {
    if (!page.tier.is_device() || page.refcount == 0 || (exclude && id == *exclude)) continue;
    if (victim == nullptr || page.last_use < victim->last_use ||
        (page.last_use == victim->last_use && id < victim->id)) {
      victim = &page;
    }
  }
  return victim;
}

KvResult<std::uint32_t> PageTable::demote_lru_page(std::optional<std::uint32_t> exclude) {
  KvPage* victim = lru_victim(exclude);
  // With no in-use device page to move, the result is reported as out of memory.
  if (victim == nullptr) return std::unexpected(KvError::out_of_memory(1, 0));
  victim->tier = PageTier::host();
  --resident_;
  return victim->id;
}

KvResult<void> PageTable::demote_page(std::uint32_t id) {
  KvPage* page = find_or_make(id);
  // find_or_make may create the record of an untouched initial page, whose refcount of 0 still
  // reports it as not found.
  if (page == nullptr || page->refcount == 0) return std::unexpected(KvError::page_not_found(id));
  if (!page->tier.is_device()) return {};
  page->tier = PageTier::host();
  --resident_;
  return {};
}

// May create the record of an initial page that was never used, as page() does.
void PageTable::touch_page(std::uint32_t id) {
  if (KvPage* page = find_or_make(id)) stamp(*page);
}

std::uint64_t PageTable::free_page_count(PageTier tier) const {
  // For device(0), the untouched initial pages count as free alongside the listed ones.
  std::uint64_t count = tier == PageTier::device(0) ? untouched_initial_ : 0;
  if (auto it = free_lists_.find(tier); it != free_lists_.end()) count += it->second.size;
  return count;
}

// --- Sequences ---

PageTable::SequenceState* PageTable::sequence(std::uint64_t seq) {
  auto it = sequences_.find(seq);
  return it == sequences_.end() ? nullptr : &it->second;
}

// Registering an existing sequence resets it to a fresh state. changed_from starts at 0, so the
// first take reports every slot.
void PageTable::register_sequence(std::uint64_t seq) { sequences_[seq] = SequenceState{}; }

std::vector<std::uint32_t> PageTable::remove_sequence(std::uint64_t seq) {
  // extract removes the entry and lets its page list be moved out; the pages are not released.
  auto node = sequences_.extract(seq);
  if (node.empty()) return {};
  return std::move(node.mapped().pages);
}

const std::vector<std::uint32_t>* PageTable::sequence_pages(std::uint64_t seq) const {
  auto it = sequences_.find(seq);
  return it == sequences_.end() ? nullptr : &it->second.pages;
}

std::vector<std::uint32_t>* PageTable::sequence_pages_mut(std::uint64_t seq) {
  SequenceState* s = sequence(seq);
  return s == nullptr ? nullptr : &s->pages;
}

void PageTable::push_sequence_page(std::uint64_t seq, std::uint32_t page) {
  if (SequenceState* s = sequence(seq)) s->pages.push_back(page);
}

void PageTable::replace_sequence_page(std::uint64_t seq, std::size_t index, std::uint32_t page) {
  // An index past the end of the list is ignored.
  if (SequenceState* s = sequence(seq); s != nullptr && index < s->pages.size()) s->pages[index] = page;
}

void PageTable::set_sequence_len(std::uint64_t seq, std::uint64_t len) {
  if (SequenceState* s = sequence(seq)) s->len = len;
}

// A new window start or sink moves every slot after the sinks.
void PageTable::set_first_retained(std::uint64_t seq, std::uint64_t position) {
  if (SequenceState* s = sequence(seq); s != nullptr && s->first_retained != position) {
    s->first_retained = position;
    s->changed_from = 0;
  }
}

void PageTable::set_sink_len(std::uint64_t seq, std::uint64_t tokens) {
  if (SequenceState* s = sequence(seq); s != nullptr && s->sink_len != tokens) {
    s->sink_len = tokens;
    s->changed_from = 0;
  }
}

std::optional<std::uint64_t> PageTable::take_changed_from(std::uint64_t seq) {
  SequenceState* s = sequence(seq);
  if (s == nullptr) return std::nullopt;
  // Returns the mark and resets it to the uint64 maximum, which means nothing changed. Marks at
  // slots 40 and 12 give 12, and a second take right after gives the maximum.
  return std::exchange(s->changed_from, std::numeric_limits<std::uint64_t>::max());
}

void PageTable::mark_changed(std::uint64_t seq, std::uint64_t slot) {
  // Keeps the lowest slot marked since the last take.
  if (SequenceState* s = sequence(seq)) s->changed_from = std::min(s->changed_from, slot);
}

// Nullopt marks an unknown sequence, which stays distinct from a known one of length 0.
std::optional<std::uint64_t> PageTable::sequence_len(std::uint64_t seq) const {
  auto it = sequences_.find(seq);
  if (it == sequences_.end()) return std::nullopt;
  return it->second.len;
}

std::optional<std::uint64_t> PageTable::first_retained(std::uint64_t seq) const {
  auto it = sequences_.find(seq);
  if (it == sequences_.end()) return std::nullopt;
  return it->second.first_retained;
}

std::optional<std::uint64_t> PageTable::sink_len(std::uint64_t seq) const {
  auto it = sequences_.find(seq);
  if (it == sequences_.end()) return std::nullopt;
  return it->second.sink_len;
}

}  // namespace corvane::kv

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kv/error.h"

// The bottom layer of the KV store: the pages of one cache, their reference counts and recency
// stamps, the free lists they are reused from, and each sequence's page list and marks.
namespace corvane::kv {

enum class KvStorageDtype : std::uint8_t { F32 = 0, Int8 = 1, Fp8E4M3 = 2, Fp8E5M2 = 3 };

std::string_view to_string(KvStorageDtype dtype);

// FP8 narrowing of one value (E5M2 when `e5m2`, else E4M3), saturating at the largest finite.
std::uint8_t encode_fp8(bool e5m2, float x);

struct LayerKvConfig {
  std::uint64_t num_kv_heads = 0;
  std::uint64_t head_dim = 0;
  bool operator==(const LayerKvConfig&) const = default;
};

// The shape of a uniform model.
struct PageTensorConfig {
  std::uint64_t num_layers = 0;
  std::uint64_t num_kv_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t page_size = 0;
  KvStorageDtype storage_dtype = KvStorageDtype::F32;
  bool operator==(const PageTensorConfig&) const = default;
};

// Where one buffer (layer L's keys at 2L, its values at 2L + 1) lies in a page's arrays: element
// offsets into the array of its dtype, and into the scales for quantised buffers.
struct PageBufferLayout {
  std::uint64_t f32_offset = 0;
  std::uint64_t int8_offset = 0;
  std::uint64_t fp8_offset = 0;
  std::uint64_t scale_offset = 0;
  KvStorageDtype dtype = KvStorageDtype::F32;
  bool operator==(const PageBufferLayout&) const = default;
};

// The layout every page of one table shares.
struct PageLayout {
  std::vector<PageBufferLayout> buffers;
  std::uint64_t f32_total = 0;
  std::uint64_t int8_total = 0;
  std::uint64_t fp8_total = 0;
  std::uint64_t scale_total = 0;
};

// Rows of consecutive tokens of one buffer: the row of head h and the run's t-th token is the
// head_dim values of `data` from h * head_stride + t * token_stride.
struct RowRun {
  std::span<const float> data;
  std::uint64_t head_stride = 0;
  std::uint64_t token_stride = 0;
};

// A run of tokens' rows of one layer, read as num_kv_heads × head_dim values per token.
struct LayerRowRuns {
  RowRun keys;
  RowRun values;
  std::uint64_t num_kv_heads = 0;
  std::uint64_t head_dim = 0;
};

// Where gathered rows of one buffer go: the row of head h and token t is the head_dim values of
// `data` from h * head_stride + t * token_stride.
struct RowDest {
  std::span<float> data;
  std::uint64_t head_stride = 0;
  std::uint64_t token_stride = 0;
};

struct LayerRowDests {
  RowDest keys;
  RowDest values;
};

// The tensor buffers of one page. A buffer is laid out [num_kv_heads][page_size][head_dim]; each
// (head, slot) row of a quantised buffer has one scale. The arrays are allocated when the page is
// first handed out, so an idle page costs no buffer memory.
class PageStorage {
 public:
  PageStorage() = default;
  explicit PageStorage(std::shared_ptr<const PageLayout> layout) : layout_(std::move(layout)) {}

  bool allocated() const { return allocated_; }
  // Sizes the arrays (zeros, scales 1.0) when they are not yet.
  void allocate();
  // Zeros and scales of 1.0, as a fresh page holds.
  void clear();
  void copy_from(const PageStorage& other);

  // Writes one row of `buffer`; quantised buffers store the row's scale beside it. At most
  // head_dim values are taken.
  void write_row(std::uint64_t page_size, std::uint64_t head_dim, std::size_t buffer,
                 std::uint64_t head, std::uint64_t slot, std::span<const float> values);
  // Writes the rows of `count` slots from `slot` on, each as write_row would: row i is the
  // head_dim values of `values` from i * stride, which must all be there.
  void write_rows(std::uint64_t page_size, std::uint64_t head_dim, std::size_t buffer,
                  std::uint64_t head, std::uint64_t slot, std::uint64_t count,
                  std::span<const float> values, std::uint64_t stride);
  // Slots [slot, slot + count) of a page, taking the source's tokens from `first` on.
  struct Stretch {
    PageStorage* storage = nullptr;
    std::uint64_t slot = 0;
    std::uint64_t count = 0;
    std::uint64_t first = 0;
  };
  // Writes every stretch's slots of every layer, each row as write_row would, from layers[l]
  // (shaped as configs[l]), which must hold them all. One (layer, head, key or value) goes across
  // all stretches before the next, so each source row run is read front to back.
  static void write_stretches(std::uint64_t page_size, std::span<const LayerKvConfig> configs,
                              std::span<const Stretch> stretches, std::span<const LayerRowRuns> layers);
  float read_value(std::uint64_t page_size, std::uint64_t head_dim, std::size_t buffer,
                   std::uint64_t head, std::uint64_t slot, std::uint64_t dim) const;
  // Decodes a whole row into `out` (head_dim values).
  void read_row(std::uint64_t page_size, std::uint64_t head_dim, std::size_t buffer,
                std::uint64_t head, std::uint64_t slot, std::span<float> out) const;
  // Decodes the rows of `count` slots from `slot` on: row i goes to the head_dim values from
  // out + i * stride.
  void read_rows(std::uint64_t page_size, std::uint64_t head_dim, std::size_t buffer,
                 std::uint64_t head, std::uint64_t slot, std::uint64_t count, float* out,
                 std::uint64_t stride) const;

  // Decodes `count` slots from `slot` on of every layer into layers[l], as the tokens from `first`
  // on (shaped as configs[l]; a layer whose key and value destinations are both empty is not
  // read).
  void read_slots(std::uint64_t page_size, std::span<const LayerKvConfig> configs, std::uint64_t slot,
                  std::uint64_t count, std::span<const LayerRowDests> layers, std::uint64_t first) const;

  std::span<const float> f32_values() const { return f32_values_; }
  std::span<const std::int8_t> int8_values() const { return int8_values_; }
  std::span<const std::uint8_t> fp8_values() const { return fp8_values_; }
  std::span<const float> scales() const { return scales_; }
  std::span<const PageBufferLayout> layouts() const;
  // Bytes the page's arrays occupy once allocated.
  std::uint64_t byte_size() const;

 private:
  // The row at `row` of an allocated buffer.
  void store_row(const PageBufferLayout& buffer, std::uint64_t row, std::uint64_t head_dim,
                 std::span<const float> values);
  // `count` rows from `row` on, row i from values + i * stride.
  void write_run(const PageBufferLayout& buffer, std::uint64_t row, std::uint64_t head_dim,
                 std::uint64_t count, const float* values, std::uint64_t stride);
  // The first n values of `count` rows from `row` on, row i to out + i * stride.
  void decode_rows(const PageBufferLayout& buffer, std::uint64_t row, std::uint64_t count,
                   std::uint64_t head_dim, std::size_t n, float* out, std::uint64_t stride) const;

  std::shared_ptr<const PageLayout> layout_;
  bool allocated_ = false;
  std::vector<float> f32_values_;
  std::vector<std::int8_t> int8_values_;
  std::vector<std::uint8_t> fp8_values_;
  std::vector<float> scales_;
};

struct PageTier {
  enum class Kind : std::uint8_t { Device, Host };
  Kind kind = Kind::Device;
  std::uint64_t qualifier = 0;  // meaningful for Device only

  static PageTier device(std::uint64_t qualifier = 0) { return {Kind::Device, qualifier}; }
  static PageTier host() { return {Kind::Host, 0}; }
  bool is_device() const { return kind == Kind::Device; }
  bool operator==(const PageTier& other) const {
    return kind == other.kind && (kind == Kind::Host || qualifier == other.qualifier);
  }
};

struct PageTierHash {
  std::size_t operator()(const PageTier& tier) const {
    return tier.kind == PageTier::Kind::Host ? ~std::size_t{0}
                                             : std::hash<std::uint64_t>{}(tier.qualifier);
  }
};

struct KvPage {
  std::uint32_t id = 0;
  PageTier tier;
  PageStorage storage;
  std::uint64_t filled = 0;  // one past the highest slot written or reserved
  std::uint64_t last_use = 0;
  std::uint32_t refcount = 0;
  // The table's: the next page of the free list this one is on.
  std::uint32_t next_free = 0;
};

class PageTable {
 public:
  // Without a config the table keeps bookkeeping only. With a config and no buffer dtypes both
  // buffers of every layer use the config's storage dtype. Throws std::logic_error on a
  // page_size that differs from the config's, on zero sizes, and on page counts or layouts
  // beyond what ids and memory sizes can address.
  PageTable(std::uint64_t page_size, std::uint64_t num_pages,
            std::optional<PageTensorConfig> config = std::nullopt,
            std::optional<std::vector<KvStorageDtype>> buffer_dtypes = std::nullopt);
  // Per-layer shapes (layers may differ). Throws std::logic_error on an empty list, a zero head
  // count or head size, or a dtype list that does not hold two entries per layer.
  static PageTable with_layer_configs(std::uint64_t page_size, std::uint64_t num_pages,
                                      KvStorageDtype storage_dtype,
                                      std::vector<LayerKvConfig> layer_configs,
                                      std::vector<KvStorageDtype> buffer_dtypes);
  static PageTable with_uniform_dtype(std::uint64_t page_size, std::uint64_t num_pages,
                                      KvStorageDtype storage_dtype,
                                      std::vector<LayerKvConfig> layer_configs);

  PageTable(PageTable&&) noexcept = default;
  PageTable& operator=(PageTable&&) noexcept = default;

  std::uint64_t page_size() const { return page_size_; }
  std::uint64_t capacity() const { return capacity_; }
  const std::optional<PageTensorConfig>& tensor_config() const { return tensor_config_; }
  const std::vector<LayerKvConfig>& layer_configs() const { return layer_configs_; }
  const std::optional<std::vector<KvStorageDtype>>& buffer_dtypes() const { return buffer_dtypes_; }
  const PageLayout& layout() const { return *layout_; }

  // --- Page lifecycle ---
  // A page with reference count 1 for the caller; none when the tier has no page to give. A
  // failed allocation (std::bad_alloc) leaves the table as it was.
  std::optional<std::uint32_t> allocate_page(PageTier tier);
  // +1 (saturating) and a stamp. False for an unknown page and for a free one: a page on a free
  // list is owned by no one and may be handed out at any time. Allocates nothing.
  bool retain_page(std::uint32_t id);
  // −1; at 0 the page is cleared and goes on its tier's free list. Unknown and free pages are
  // ignored, so a page is never on a free list twice. Allocates nothing, so giving references
  // back never fails half-way.
  void release_page(std::uint32_t id);
  KvResult<void> promote_page(std::uint32_t id);
  KvResult<std::uint32_t> demote_lru_page(std::optional<std::uint32_t> exclude);
  // Moves one resident in-use page out of the device budget. Fails with PageNotFound for an
  // unknown or free page; a page already demoted is left as it is.
  KvResult<void> demote_page(std::uint32_t id);
  void touch_page(std::uint32_t id);
  std::uint64_t resident_page_count() const { return resident_; }
  std::uint64_t free_page_count(PageTier tier) const;

  // The page with that id, or null when no such page was ever created.
  const KvPage* page(std::uint32_t id) const;
  KvPage* page_mut(std::uint32_t id);
  // Pages that have a record (handed out at least once or looked at); for diagnostics and tests.
  std::size_t page_record_count() const { return pages_.size(); }

  // --- Sequence bookkeeping (unknown sequences are ignored unless stated) ---
  void register_sequence(std::uint64_t seq);
  // Removes the sequence and returns its page list (empty when unknown) without releasing it.
  std::vector<std::uint32_t> remove_sequence(std::uint64_t seq);
  const std::vector<std::uint32_t>* sequence_pages(std::uint64_t seq) const;
  std::vector<std::uint32_t>* sequence_pages_mut(std::uint64_t seq);
  void push_sequence_page(std::uint64_t seq, std::uint32_t page);
  void replace_sequence_page(std::uint64_t seq, std::size_t index, std::uint32_t page);
  void set_sequence_len(std::uint64_t seq, std::uint64_t len);
  void set_first_retained(std::uint64_t seq, std::uint64_t position);
  void set_sink_len(std::uint64_t seq, std::uint64_t tokens);
  bool has_sequence(std::uint64_t seq) const { return sequences_.contains(seq); }
  std::optional<std::uint64_t> sequence_len(std::uint64_t seq) const;
  std::optional<std::uint64_t> first_retained(std::uint64_t seq) const;
  std::optional<std::uint64_t> sink_len(std::uint64_t seq) const;
  // The lowest retained slot whose rows may have changed since the last take (written, or moved
  // by a window); the take starts a new count, with nothing changed. For one reader that
  // keeps a copy of the rows and refreshes only what changed. Nullopt for an unknown sequence.
  std::optional<std::uint64_t> take_changed_from(std::uint64_t seq);
  void mark_changed(std::uint64_t seq, std::uint64_t slot);

 private:
  struct SequenceState {
    std::vector<std::uint32_t> pages;
    std::uint64_t len = 0;
    std::uint64_t first_retained = 0;
    std::uint64_t sink_len = 0;
    std::uint64_t changed_from = 0;
  };

  // A free list threaded through the pages' `next_free`: pushing a released page on it takes no
  // memory.
  struct FreeList {
    std::uint32_t head = 0;
    std::uint64_t size = 0;
  };
  // Where the page allocate_page would hand out next comes from.
  struct FreeSlot {
    PageTier list;
    bool untouched = false;  // one of the never handed out initial pages
    std::uint32_t id = 0;
  };

  PageTable() = default;
  void init(std::uint64_t page_size, std::uint64_t num_pages,
            std::optional<PageTensorConfig> config, std::vector<LayerKvConfig> layers,
            std::optional<std::vector<KvStorageDtype>> buffer_dtypes);
  void set_page_budget(std::uint64_t num_pages);
  KvPage* find_or_make(std::uint32_t id) const;
  // The page's record when it has one; never makes one.
  KvPage* find(std::uint32_t id);
  std::optional<FreeSlot> peek_free(PageTier tier) const;
  void take_free(const FreeSlot& slot);
  // The in-use device page demote_lru_page would move out.
  KvPage* lru_victim(std::optional<std::uint32_t> exclude);
  void hand_out(KvPage& page, PageTier tier);
  void stamp(KvPage& page) { page.last_use = ++tick_; }
  SequenceState* sequence(std::uint64_t seq);

  std::vector<LayerKvConfig> layer_configs_;
  std::optional<std::vector<KvStorageDtype>> buffer_dtypes_;
  std::optional<PageTensorConfig> tensor_config_;
  std::shared_ptr<const PageLayout> layout_;
  std::unordered_map<std::uint64_t, SequenceState> sequences_;
  // Records of the initial pages are made when a page is first handed out or looked at, so a
  // large page budget costs nothing until it is used.
  mutable std::unordered_map<std::uint32_t, KvPage> pages_;
  std::unordered_map<PageTier, FreeList, PageTierHash> free_lists_;
  // The initial pages [0, untouched_initial_) have never been handed out. They sit at the
  // bottom of the Device(0) free list, below its explicit entries.
  std::uint64_t untouched_initial_ = 0;
  std::uint64_t initial_pages_ = 0;
  std::uint64_t page_size_ = 0;
  std::uint64_t tick_ = 0;
  std::uint64_t capacity_ = 0;
  std::uint64_t resident_ = 0;
  std::uint32_t next_page_id_ = 0;
  bool page_ids_exhausted_ = false;
};

}  // namespace corvane::kv

/*
 * Exercises the page table that backs the KV cache. Pages are handed out on a device tier from the
 * highest id down, reused with cleared contents, and counted against a resident budget that
 * demotes least recently used pages to the host tier. Each page's storage holds a keys and a
 * values buffer per layer, laid out by dtype in separate F32, int8 and FP8 arrays plus a scale
 * array. Rows written with write_row or write_stretches are compared against read_value, read_row
 * and read_slots. Reference counts, lazy buffer allocation, constructor validation and
 * per-sequence page lists are checked too.
 */
#include "kv/page_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane::kv {
namespace {

// Special values fed to the quantisers to check that absmax skips them and how each one encodes.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
// Every allocation in this file asks for device tier 0.
const PageTier kDevice = PageTier::device(0);

// One layer of 2 KV heads, so a page holds two buffers, keys then values, each with head_dim
// values per slot per head.
PageTable one_layer_table(KvStorageDtype dtype, std::uint64_t num_pages, std::uint64_t head_dim = 4,
                          std::uint64_t page_size = 4) {
  return PageTable::with_uniform_dtype(page_size, num_pages, dtype, {{2, head_dim}});
}

// value() throws std::bad_optional_access when allocate_page returns nullopt, so a failed
// allocation fails the test instead of pushing a bogus id.
std::vector<std::uint32_t> allocate_n(PageTable& table, int n) {
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back(table.allocate_page(kDevice).value());
  return ids;
}

// Four free pages come out as 3, 2, 1, 0. A released page returns to the free list, and its next
// allocation starts with refcount 1, no filled slots, zeroed int8 data and every scale reset to
// 1.0.
TEST(PageTableTest, HandsOutInitialPagesFromTheTopAndReusesReleasedOnesClean) {
  PageTable table = one_layer_table(KvStorageDtype::Int8, 4);
  EXPECT_EQ(table.free_page_count(kDevice), 4u);
  EXPECT_EQ(allocate_n(table, 4), (std::vector<std::uint32_t>{3, 2, 1, 0}));
  EXPECT_EQ(table.resident_page_count(), 4u);

  const std::vector<float> row = {0.5f, -1.0f, 2.0f, 3.0f};
  // Writes non-zero data into buffer 1, head 1, slot 3 and marks the page full, so the later
  // checks show that reuse clears both.
  table.page_mut(2)->storage.write_row(4, 4, 1, 1, 3, row);
  table.page_mut(2)->filled = 4;
  table.release_page(2);
  // Only page 2 is free; the other three stay allocated.
  EXPECT_EQ(table.free_page_count(kDevice), 1u);
  EXPECT_EQ(table.resident_page_count(), 3u);

  EXPECT_EQ(table.allocate_page(kDevice), 2u);
  const KvPage& page = *table.page(2);
  EXPECT_EQ(page.refcount, 1u);
  EXPECT_EQ(page.filled, 0u);
  EXPECT_THAT(page.storage.int8_values(), testing::Each(0));
  EXPECT_THAT(page.storage.scales(), testing::Each(1.0f));
}

TEST(PageTableTest, Int8RowsKeepOneScalePerRow) {
  PageTable table = one_layer_table(KvStorageDtype::Int8, 1);
  const std::uint32_t id = table.allocate_page(kDevice).value();
  PageStorage& storage = table.page_mut(id)->storage;
  // Buffer 0 (keys), head 1, slot 2: row index 2 + 4 × 1 = 6.
  const std::vector<float> row = {1.0f, -2.0f, kNan, kInf};
  storage.write_row(4, 4, 0, 1, 2, row);
  const PageBufferLayout& keys = storage.layouts()[0];
  // The scale is the finite absmax over 127. NaN and infinity are skipped, so absmax is 2 and the
  // scale is 2/127.
  EXPECT_FLOAT_EQ(storage.scales()[keys.scale_offset + 6], 2.0f / 127.0f);
  const auto bytes = storage.int8_values().subspan(keys.int8_offset + 6 * 4, 4);
  EXPECT_EQ(std::vector<std::int8_t>(bytes.begin(), bytes.end()),
            (std::vector<std::int8_t>{64, -127, 0, 127}));
  EXPECT_FLOAT_EQ(storage.read_value(4, 4, 0, 1, 2, 1), -2.0f);
  // Decoding multiplies code by scale, so 1.0 comes back as 64 × 2/127 ≈ 1.0079, not exactly 1.0.
  EXPECT_FLOAT_EQ(storage.read_value(4, 4, 0, 1, 2, 0), 64.0f * 2.0f / 127.0f);

  // A zero row stores scale 1.0; writing it touched no other row's scale.
  storage.write_row(4, 4, 0, 1, 3, std::vector<float>{0, 0, 0, 0});
  // Row 7 is slot 3 of head 1 (3 + 4 × 1).
  EXPECT_EQ(storage.scales()[keys.scale_offset + 7], 1.0f);
  EXPECT_FLOAT_EQ(storage.scales()[keys.scale_offset + 6], 2.0f / 127.0f);
  // The values buffer of the layer is separate.
  const PageBufferLayout& values = storage.layouts()[1];
  // The keys buffer takes 2 heads × 4 slots × 4 dims = 32 int8 values and 2 × 4 = 8 scales, so the
  // values buffer starts right after them.
  EXPECT_EQ(values.int8_offset, 2u * 4 * 4);
  EXPECT_EQ(values.scale_offset, 2u * 4);
  // Nothing was written to the values buffer, so its codes are still zero.
  EXPECT_EQ(storage.read_value(4, 4, 1, 1, 2, 0), 0.0f);
}

// Each case gives the format (true for E5M2), an input and the expected code. The inputs cover the
// largest finite value, values past it, infinities, NaN, one and tiny powers of two. 448 and 1000
// share a code, as do E5M2's 57344 and infinity, so out-of-range inputs saturate.
TEST(PageTableTest, EncodeFp8Table) {
  struct Case {
    bool e5m2;
    float in;
    std::uint8_t out;
  };
  const Case cases[] = {
      {false, 448.0f, 0x7E}, {false, 1000.0f, 0x7E}, {false, -kInf, 0xFE}, {false, kNan, 0x7F},
      {false, 1.0f, 0x38},   {false, 0x1p-9f, 0x01}, {false, 0x1p-10f, 0x00},
      {false, 0.015625f, 0x08}, {true, 57344.0f, 0x7B}, {true, kInf, 0x7B}, {true, kNan, 0x7E},
      {true, 1.0f, 0x3C},
  };
  for (const Case& c : cases) {
    // The failure message names the case's format flag and input.
    EXPECT_EQ(encode_fp8(c.e5m2, c.in), c.out) << c.e5m2 << " " << c.in;
  }
}

TEST(PageTableTest, Fp8RowsScaleByAbsmaxAndDecodeSpecialCodes) {
  for (KvStorageDtype dtype : {KvStorageDtype::Fp8E4M3, KvStorageDtype::Fp8E5M2}) {
    SCOPED_TRACE(std::string(to_string(dtype)));
    PageTable table = one_layer_table(dtype, 1);
    PageStorage& storage = table.page_mut(table.allocate_page(kDevice).value())->storage;
    // The largest finite magnitude of each format; the row scale maps the row's absmax onto it.
    const float largest = dtype == KvStorageDtype::Fp8E4M3 ? 448.0f : 57344.0f;
    const std::vector<float> row = {10.0f, -5.0f, 2.5f, 0.0f};
    storage.write_row(4, 4, 1, 0, 0, row);
    const PageBufferLayout& values = storage.layouts()[1];
    // Absmax 10 over the largest value gives 10/448 for E4M3 and 10/57344 for E5M2.
    EXPECT_FLOAT_EQ(storage.scales()[values.scale_offset], 10.0f / largest);
    // The absmax element maps exactly to the largest code and back.
    EXPECT_FLOAT_EQ(storage.read_value(4, 4, 1, 0, 0, 0), 10.0f);
    // A tolerance of 5 × 0.125 = 0.625 covers the coarse rounding of either format.
    EXPECT_NEAR(storage.read_value(4, 4, 1, 0, 0, 1), -5.0f, 5.0f * 0.125f);
    EXPECT_EQ(storage.read_value(4, 4, 1, 0, 0, 3), 0.0f);
  }
  // Special codes stay special whatever the scale.
  PageTable e4 = one_layer_table(KvStorageDtype::Fp8E4M3, 1);
  PageStorage& s4 = e4.page_mut(e4.allocate_page(kDevice).value())->storage;
  // Absmax over the finite entries is 3; the NaN entry must still decode as NaN.
  s4.write_row(4, 4, 0, 0, 0, std::vector<float>{kNan, 3.0f, 0, 0});
  EXPECT_TRUE(std::isnan(s4.read_value(4, 4, 0, 0, 0, 0)));
  PageTable e5 = one_layer_table(KvStorageDtype::Fp8E5M2, 1);
  PageStorage& s5 = e5.page_mut(e5.allocate_page(kDevice).value())->storage;
  // An infinity is skipped by absmax and saturates to the largest finite code.
  s5.write_row(4, 4, 0, 0, 0, std::vector<float>{kInf, 2.0f, 0, 0});
  // With absmax 2 the scale is 2/57344, so the saturated code reads back as 57344 × (2/57344) = 2.
  EXPECT_FLOAT_EQ(s5.read_value(4, 4, 0, 0, 0, 0), 57344.0f * (2.0f / 57344.0f));
}

// Two layers, 1 head × 2 dims and 2 heads × 3 dims, with 2-slot pages. The four buffers take the
// listed dtypes in keys, values order per layer.
TEST(PageTableTest, MixedBufferDtypesAndLayerShapesGetTheirOwnArrays) {
  PageTable table = PageTable::with_layer_configs(
      2, 1, KvStorageDtype::F32, {{1, 2}, {2, 3}},
      {KvStorageDtype::F32, KvStorageDtype::Int8, KvStorageDtype::Fp8E4M3, KvStorageDtype::F32});
  const PageLayout& layout = table.layout();
  ASSERT_EQ(layout.buffers.size(), 4u);
  // Each layout gives offsets into the F32, int8, FP8 and scale arrays, then the dtype. An offset
  // advances only past earlier buffers of the same kind, and only quantised buffers advance the
  // scale offset, one scale per row.
  EXPECT_EQ(layout.buffers[0], (PageBufferLayout{0, 0, 0, 0, KvStorageDtype::F32}));
  EXPECT_EQ(layout.buffers[1], (PageBufferLayout{4, 0, 0, 0, KvStorageDtype::Int8}));
  // Buffer 1 used 1 head × 2 slots × 2 dims = 4 int8 values and 2 scales.
  EXPECT_EQ(layout.buffers[2], (PageBufferLayout{4, 4, 0, 2, KvStorageDtype::Fp8E4M3}));
  // Buffer 2 used 2 × 2 × 3 = 12 FP8 values and 2 × 2 = 4 more scales, giving 6.
  EXPECT_EQ(layout.buffers[3], (PageBufferLayout{4, 4, 12, 6, KvStorageDtype::F32}));
  // F32 data is buffer 0's 4 values plus buffer 3's 12; buffer 3 adds no scales.
  EXPECT_EQ(layout.f32_total, 16u);
  EXPECT_EQ(layout.scale_total, 6u);

  PageStorage& storage = table.page_mut(table.allocate_page(kDevice).value())->storage;
  storage.write_row(2, 3, 3, 1, 1, std::vector<float>{7, 8, 9});
  EXPECT_EQ(storage.read_value(2, 3, 3, 1, 1, 2), 9.0f);
  // The row index is slot + page_size × head = 1 + 2 × 1 = 3, so element 2 sits at 4 + 3 × 3 + 2 =
  // 15.
  EXPECT_EQ(storage.f32_values()[4 + (1 + 2 * 1) * 3 + 2], 9.0f);
}

TEST(PageTableTest, SlotStretchesWriteAndReadWhatRowByRowDoes) {
  // Two layers of different shapes, every storage type among their buffers; pages of 4 slots.
  const std::vector<LayerKvConfig> layers = {{2, 5}, {3, 4}};
  const std::vector<KvStorageDtype> dtypes = {KvStorageDtype::F32, KvStorageDtype::Int8,
                                              KvStorageDtype::Fp8E4M3, KvStorageDtype::Fp8E5M2};
  struct Case {
    std::uint64_t slot;    // where the first page's stretch starts
    std::uint64_t first;   // slots of the first page
    std::uint64_t second;  // slots of the second page, from its start
    bool packed;  // source [head][token][dim] with rows back to back, else [token][head][dim + 1]
  };
  // Cases fill a whole page, part of one, and stretches running from the first page onto the
  // second.
  const Case cases[] = {{0, 4, 0, true}, {1, 2, 0, true}, {1, 3, 0, false}, {3, 1, 0, false},
                        {2, 2, 3, true}, {1, 3, 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot << " then " << c.first << " + " << c.second
                                    << " packed " << c.packed);
    const std::uint64_t tokens = c.first + c.second;
    // Twin tables receive the same allocations, so their page ids and layouts line up for
    // comparison.
    PageTable by_row = PageTable::with_layer_configs(4, 2, KvStorageDtype::F32, layers, dtypes);
    PageTable by_run = PageTable::with_layer_configs(4, 2, KvStorageDtype::F32, layers, dtypes);
    PageStorage* want[2];
    PageStorage* got[2];
    for (int p = 0; p < 2; ++p) {
      want[p] = &by_row.page_mut(by_row.allocate_page(kDevice).value())->storage;
      got[p] = &by_run.page_mut(by_run.allocate_page(kDevice).value())->storage;
    }
    // Token i lies on the first page at slot c.slot + i, or on the second at i - c.first.
    const auto place = [&](std::uint64_t i) {
      return i < c.first ? std::pair<int, std::uint64_t>{0, c.slot + i} : std::pair<int, std::uint64_t>{1, i - c.first};
    };
    struct Strides {
      std::uint64_t head;
      std::uint64_t token;
    };
    std::vector<std::vector<float>> sources;
    std::vector<Strides> strides;
    for (std::size_t b = 0; b < dtypes.size(); ++b) {
      // Buffers go keys, values per layer, so buffer b belongs to layer b / 2.
      const LayerKvConfig& l = layers[b / 2];
      const std::uint64_t row_stride = c.packed ? l.head_dim : l.head_dim + 1;
      // With 4 tokens, packed layer 0 has head stride 4 × 5 = 20 and token stride 5. Strided layer
      // 0 has head stride 6 and token stride 2 × 6 = 12.
      const Strides in = c.packed ? Strides{tokens * l.head_dim, l.head_dim}
                                  : Strides{row_stride, l.num_kv_heads * row_stride};
      // The gap entries keep -1, so a write that took one would store -1 and differ from the
      // reference.
      std::vector<float> data(l.num_kv_heads * tokens * row_stride, -1.0f);
      for (std::uint64_t h = 0; h < l.num_kv_heads; ++h) {
        for (std::uint64_t i = 0; i < tokens; ++i) {
          std::vector<float> row(l.head_dim);
          for (std::uint64_t d = 0; d < l.head_dim; ++d) {
            // Values differ per buffer, head, token and dimension, so a misplaced row changes the
            // result.
            row[d] = static_cast<float>(b + 1) * (0.37f * static_cast<float>(d) - 1.1f) + static_cast<float>(h * 7 + i);
            data[h * in.head + i * in.token + d] = row[d];
          }
          const auto [page, slot] = place(i);
          // The reference writes the same row alone at its page and slot.
          want[page]->write_row(4, l.head_dim, b, h, slot, row);
        }
      }
      sources.push_back(std::move(data));
      strides.push_back(in);
    }
    std::vector<LayerRowRuns> runs;
    for (std::size_t l = 0; l < layers.size(); ++l) {
      // A RowRun views one buffer's source with its head and token strides.
      const auto run = [&](std::size_t b) { return RowRun{sources[b], strides[b].head, strides[b].token}; };
      runs.push_back({run(2 * l), run(2 * l + 1), layers[l].num_kv_heads, layers[l].head_dim});
    }
    // Each stretch names the page storage, its first slot, its token count and the source token it
    // starts from. The second page picks up at token c.first.
    std::vector<PageStorage::Stretch> stretches = {{got[0], c.slot, c.first, 0}};
    if (c.second > 0) stretches.push_back({got[1], 0, c.second, c.first});
    // One call writes every stretch for both layers. All arrays, scales included, must then equal
    // the row-by-row writes exactly.
    PageStorage::write_stretches(4, layers, stretches, runs);
    for (int p = 0; p < 2; ++p) {
      EXPECT_THAT(got[p]->f32_values(), testing::ElementsAreArray(want[p]->f32_values())) << "page " << p;
      EXPECT_THAT(got[p]->int8_values(), testing::ElementsAreArray(want[p]->int8_values())) << "page " << p;
      EXPECT_THAT(got[p]->fp8_values(), testing::ElementsAreArray(want[p]->fp8_values())) << "page " << p;
      EXPECT_THAT(got[p]->scales(), testing::ElementsAreArray(want[p]->scales())) << "page " << p;
    }

    // Reading back into the same shapes gives read_row's values; a layer without destinations is
    // not read, and the gaps between strided rows are left alone.
    constexpr float kMarker = -7.0f;
    std::vector<std::vector<float>> outs;
    for (std::size_t b = 0; b < dtypes.size(); ++b) outs.emplace_back(sources[b].size(), kMarker);
    std::vector<LayerRowDests> dests;
    for (std::size_t l = 0; l < layers.size(); ++l) {
      const auto dest = [&](std::size_t b) {
        return RowDest{l == 1 ? std::span<float>() : std::span<float>(outs[b]), strides[b].head, strides[b].token};
      };
      dests.push_back({dest(2 * l), dest(2 * l + 1)});
    }
    // Each stretch reads its slots into the destinations, starting at its own first token index.
    for (const PageStorage::Stretch& s : stretches) s.storage->read_slots(4, layers, s.slot, s.count, dests, s.first);
    for (std::size_t b = 0; b < dtypes.size(); ++b) {
      const LayerKvConfig& l = layers[b / 2];
      std::vector<float> expected(outs[b].size(), kMarker);
      // Layer 1 had empty destinations, so its buffers must still hold only markers.
      if (b / 2 != 1) {
        for (std::uint64_t h = 0; h < l.num_kv_heads; ++h) {
          for (std::uint64_t i = 0; i < tokens; ++i) {
            const auto [page, slot] = place(i);
            want[page]->read_row(4, l.head_dim, b, h, slot,
                                 std::span(expected).subspan(h * strides[b].head + i * strides[b].token, l.head_dim));
          }
        }
      }
      EXPECT_THAT(outs[b], testing::ElementsAreArray(expected)) << "buffer " << b;
    }
  }
  // A page whose arrays were never allocated reads as zeros.
  PageStorage fresh(std::make_shared<PageLayout>(
      PageTable::with_layer_configs(4, 1, KvStorageDtype::F32, layers, dtypes).layout()));
  std::vector<float> keys(2 * 2 * 5, kNan);
  std::vector<float> values(2 * 2 * 5, kNan);
  // Slots 1 and 2 go to layer 0 with head stride 10 (two tokens of 5 dims) and token stride 5.
  // Layer 1 gets default destinations and is skipped. The NaN prefill shows every element was
  // written.
  fresh.read_slots(4, layers, 1, 2, std::vector<LayerRowDests>{{{keys, 10, 5}, {values, 10, 5}}, {}}, 0);
  EXPECT_THAT(keys, testing::Each(0.0f));
  EXPECT_THAT(values, testing::Each(0.0f));
}

// With a budget of two resident pages, a third allocation demotes the least recently used page to
// host instead of failing.
TEST(PageTableTest, FullBudgetDemotesTheLeastRecentlyUsedPage) {
  PageTable table(4, 2);
  EXPECT_EQ(allocate_n(table, 2), (std::vector<std::uint32_t>{1, 0}));
  // Touching page 1 leaves page 0 as the least recently used.
  table.touch_page(1);
  EXPECT_EQ(table.allocate_page(kDevice), 2u);
  // Demotion keeps the page allocated with its refcount; only its tier changes.
  EXPECT_EQ(table.page(0)->tier, PageTier::host());
  EXPECT_EQ(table.page(0)->refcount, 1u);
  EXPECT_EQ(table.resident_page_count(), 2u);

  // Promoting the demoted page demotes another, never itself.
  ASSERT_TRUE(table.promote_page(0));
  EXPECT_EQ(table.page(0)->tier, kDevice);
  // Page 1 was last used before page 2 was created, so page 1 is the one demoted.
  EXPECT_EQ(table.page(1)->tier, PageTier::host());
  EXPECT_EQ(table.resident_page_count(), 2u);

  EXPECT_EQ(table.promote_page(99).error(), KvError::page_not_found(99));
  // A zero budget has nothing to demote. Allocation returns nullopt, and demote_lru_page reports
  // needing 1 page with 0 available.
  PageTable empty(4, 0);
  EXPECT_EQ(empty.allocate_page(kDevice), std::nullopt);
  EXPECT_EQ(empty.demote_lru_page(std::nullopt).error(), KvError::out_of_memory(1, 0));
}

TEST(PageTableTest, DemotingAChosenPageMakesRoomWithoutTheLruRule) {
  PageTable table(4, 2);
  allocate_n(table, 2);  // pages 1, 0; page 1 is the least recently used
  // Demoting a chosen resident page frees its place in the budget at once.
  ASSERT_TRUE(table.demote_page(0));
  EXPECT_EQ(table.page(0)->tier, PageTier::host());
  EXPECT_EQ(table.page(0)->refcount, 1u);
  EXPECT_EQ(table.resident_page_count(), 1u);
  ASSERT_TRUE(table.demote_page(0));  // already out: nothing changes
  EXPECT_EQ(table.resident_page_count(), 1u);
  // The freed room is used without demoting page 1.
  EXPECT_EQ(table.allocate_page(kDevice), 2u);
  EXPECT_EQ(table.page(1)->tier, kDevice);
  EXPECT_EQ(table.resident_page_count(), 2u);

  table.release_page(2);
  EXPECT_EQ(table.demote_page(2).error(), KvError::page_not_found(2));  // free
  EXPECT_EQ(table.demote_page(99).error(), KvError::page_not_found(99));
  // Only page 1 is resident now.
  EXPECT_EQ(table.resident_page_count(), 1u);
}

TEST(PageTableTest, ReusingAFreePageNeverPassesTheBudget) {
  PageTable table(4, 2);
  allocate_n(table, 2);               // pages 1, 0
  table.allocate_page(kDevice);       // demotes 1, creates 2
  table.release_page(0);              // free on the device list
  ASSERT_TRUE(table.promote_page(1));  // back in: 1 and 2 resident
  EXPECT_EQ(table.resident_page_count(), 2u);
  // Page 0 is free, but pages 1 and 2 fill the budget, so reusing page 0 must still leave only two
  // resident.
  EXPECT_EQ(table.allocate_page(kDevice), 0u);
  EXPECT_EQ(table.resident_page_count(), 2u);
}

TEST(PageTableTest, PagesFreedWhileDemotedAreReusedSoTheTableStaysBounded) {
  PageTable table = one_layer_table(KvStorageDtype::F32, 2);
  std::vector<std::uint32_t> held = allocate_n(table, 2);
  for (int round = 0; round < 100; ++round) {
    // Each new page demotes the oldest held one; releasing it frees a host page.
    held.push_back(table.allocate_page(kDevice).value());
    table.release_page(held.front());
    held.erase(held.begin());
  }
  // After 100 rounds, two pages are resident and at most three records exist. Host pages freed by
  // release_page are reused rather than new records appended.
  EXPECT_EQ(table.resident_page_count(), 2u);
  EXPECT_LE(table.page_record_count(), 3u);
}

TEST(PageTableTest, ReferenceCountsSaturateAndNeverDoubleFree) {
  PageTable table(4, 4);
  const std::uint32_t id = table.allocate_page(kDevice).value();
  // Retaining raises the refcount to 2, so the first release leaves the page allocated.
  EXPECT_TRUE(table.retain_page(id));
  table.release_page(id);
  EXPECT_EQ(table.page(id)->refcount, 1u);
  EXPECT_EQ(table.free_page_count(kDevice), 3u);
  table.release_page(id);
  table.release_page(id);  // already free: ignored
  EXPECT_EQ(table.free_page_count(kDevice), 4u);
  EXPECT_FALSE(table.retain_page(id));  // a free page belongs to no one
  EXPECT_EQ(table.page(id)->refcount, 0u);
  // Two fresh allocations get distinct ids.
  EXPECT_NE(table.allocate_page(kDevice), table.allocate_page(kDevice));

  const std::uint32_t held = table.allocate_page(kDevice).value();
  // At the maximum refcount, retain still succeeds but leaves the count saturated.
  table.page_mut(held)->refcount = std::numeric_limits<std::uint32_t>::max();
  EXPECT_TRUE(table.retain_page(held));
  EXPECT_EQ(table.page(held)->refcount, std::numeric_limits<std::uint32_t>::max());
  // An unknown id cannot be retained.
  EXPECT_FALSE(table.retain_page(12345));
}

TEST(PageTableTest, BuffersAreAllocatedOnlyForPagesInUse) {
  // A budget of 2^32 pages with 64 KiB each would be 256 TiB if allocated up front.
  PageTable table = PageTable::with_uniform_dtype(16, std::uint64_t{1} << 32, KvStorageDtype::F32,
                                                  {{8, 64}});
  EXPECT_EQ(table.page_record_count(), 0u);
  const std::uint32_t id = table.allocate_page(kDevice).value();
  // The first page comes from the top: id 2^32 − 1.
  EXPECT_EQ(id, std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(table.page(id)->storage.allocated());
  // 2 buffers × 16 slots × 8 heads × 64 dims × 4 bytes = 65536 bytes.
  EXPECT_EQ(table.page(id)->storage.byte_size(), 2u * 16 * 8 * 64 * 4);
  EXPECT_FALSE(table.page(0)->storage.allocated());
  // Only two records exist, not one per budgeted page.
  EXPECT_EQ(table.page_record_count(), 2u);
}

TEST(PageTableTest, AUniformConfigWithoutBufferDtypesStoresEveryBufferInItsDtype) {
  // The config fields are layers, heads, head dim, page size and dtype. The page size must equal
  // the first argument.
  PageTable table(4, 1, PageTensorConfig{2, 1, 8, 4, KvStorageDtype::Int8});
  ASSERT_EQ(table.layout().buffers.size(), 4u);
  for (const PageBufferLayout& b : table.layout().buffers) EXPECT_EQ(b.dtype, KvStorageDtype::Int8);
  // 4 buffers × 4 slots × 1 head × 8 dims = 128 int8 values.
  EXPECT_EQ(table.layout().int8_total, 4u * 4 * 8);
  EXPECT_EQ(table.layer_configs(), (std::vector<LayerKvConfig>(2, LayerKvConfig{1, 8})));
}

TEST(PageTableTest, ConstructorsRefuseInvalidShapes) {
  // Returns the text of the logic_error thrown while building, or "no error" if none was thrown.
  const auto message = [](auto&& build) {
    try {
      build();
    } catch (const std::logic_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // Each case breaks one rule: mismatched page size, zero heads, no layers, zero head dim, zero
  // page size, and a layout of 2^40 × 2^20 × 2^20 elements.
  EXPECT_EQ(message([] { PageTable(8, 1, PageTensorConfig{1, 1, 1, 0, KvStorageDtype::F32}); }),
            "page_size must match tensor config");
  EXPECT_EQ(message([] { PageTable(8, 1, PageTensorConfig{1, 0, 1, 8, KvStorageDtype::F32}); }),
            "invalid page tensor config");
  EXPECT_EQ(message([] { PageTable::with_uniform_dtype(8, 1, KvStorageDtype::F32, {}); }),
            "layer_configs must be non-empty");
  EXPECT_EQ(message([] { PageTable::with_uniform_dtype(8, 1, KvStorageDtype::F32, {{1, 0}}); }),
            "invalid per-layer tensor config");
  EXPECT_EQ(message([] { PageTable(0, 1); }), "page_size must be greater than zero");
  EXPECT_EQ(message([] {
              PageTable::with_uniform_dtype(std::uint64_t{1} << 40, 1, KvStorageDtype::F32,
                                            {{std::uint64_t{1} << 20, std::uint64_t{1} << 20}});
            }),
            "KV page layout exceeds the addressable size");
}

TEST(PageTableTest, SequenceBookkeeping) {
  PageTable table(4, 4);
  table.register_sequence(7);
  table.push_sequence_page(7, 3);
  table.push_sequence_page(7, 2);
  // Replaces index 1 of the list [3, 2] with page 1, giving [3, 1].
  table.replace_sequence_page(7, 1, 1);
  table.replace_sequence_page(7, 5, 0);  // beyond the list: ignored
  // The length is set directly; the two 4-slot pages could hold up to 8.
  table.set_sequence_len(7, 6);
  table.push_sequence_page(8, 0);  // unknown sequence: ignored
  EXPECT_EQ(*table.sequence_pages(7), (std::vector<std::uint32_t>{3, 1}));
  EXPECT_EQ(table.sequence_len(7), 6u);
  EXPECT_EQ(table.sequence_pages(8), nullptr);
  // Removing returns the page list; removing again finds nothing.
  EXPECT_EQ(table.remove_sequence(7), (std::vector<std::uint32_t>{3, 1}));
  EXPECT_FALSE(table.has_sequence(7));
  EXPECT_TRUE(table.remove_sequence(7).empty());
}

}  // namespace
}  // namespace corvane::kv

/*
 * Exercises the paged KV cache built on the page table. Tokens are appended or written in runs as
 * per-layer key and value rows, stored in fixed-size pages, and gathered back into
 * [head][token][dim] arrays or caller-supplied strided buffers. Expected data comes from value_at,
 * which gives every layer, key/value, position, head and dim its own exact float. F32 storage must
 * therefore round-trip exactly, and quantised storage within a per-row tolerance. Sliding windows
 * with and without sinks, truncation, copy-on-write for pages the prefix cache also holds, shape
 * checks, running out of pages and error text are covered too.
 */
#include "kv/paged_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/allocation_count.h"
#include "kv/prefix_cache.h"

namespace corvane::kv {
namespace {

const PageTier kDevice = PageTier::device(0);

// A model of two layers: layer 0 with 2 heads × 3 dims, layer 1 with 1 head × 2 dims.
const std::vector<LayerKvConfig> kLayers = {{2, 3}, {1, 2}};

// Distinct, exactly representable values per (layer, key/value, position, head, dim).
float value_at(std::size_t layer, int kv, std::uint64_t pos, std::uint64_t head, std::uint64_t dim) {
  // Every sum stays below 2^24 and dividing by 64 is exact, so each value is representable. For
  // example, layer 1, value, position 2, head 0, dim 1 gives 15201 / 64.
  return static_cast<float>(layer * 10000 + kv * 5000 + pos * 100 + head * 10 + dim) / 64.0f;
}

// Owns one token's key and value data, while rows holds per-layer views into it. The Token must
// outlive any use of rows.
struct Token {
  std::vector<std::vector<float>> keys, values;
  std::vector<LayerRows> rows;
};

// Each layer row is num_kv_heads × head_dim values in [head][dim] order.
Token token_rows(std::uint64_t pos, const std::vector<LayerKvConfig>& layers = kLayers) {
  Token t;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    std::vector<float> k, v;
    for (std::uint64_t h = 0; h < layers[l].num_kv_heads; ++h) {
      for (std::uint64_t d = 0; d < layers[l].head_dim; ++d) {
        k.push_back(value_at(l, 0, pos, h, d));
        v.push_back(value_at(l, 1, pos, h, d));
      }
    }
    t.keys.push_back(std::move(k));
    t.values.push_back(std::move(v));
  }
  for (std::size_t l = 0; l < layers.size(); ++l) t.rows.push_back({t.keys[l], t.values[l]});
  return t;
}

// Uses the two-layer model with 64 F32 pages unless told otherwise.
PagedKvCache make_cache(std::uint64_t page_size, std::uint64_t num_pages = 64,
                        KvStorageDtype dtype = KvStorageDtype::F32) {
  return PagedKvCache::with_tensor_storage(page_size, dtype, kLayers, num_pages);
}

void append_n(PagedKvCache& cache, std::uint64_t seq, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    // The next position is the current length, so the appended data matches value_at for that
    // position. append_kv must return that position.
    const std::uint64_t pos = *cache.table().sequence_len(seq);
    ASSERT_EQ(cache.append_kv(seq, token_rows(pos).rows), pos);
  }
}

// The row's largest magnitude, which expect_positions multiplies by `relative` to get each
// element's tolerance, as per-row quantisation does.
float row_absmax(std::size_t layer, int kv, std::uint64_t pos, std::uint64_t head) {
  float m = 0.0f;
  for (std::uint64_t d = 0; d < kLayers[layer].head_dim; ++d) {
    m = std::max(m, std::fabs(value_at(layer, kv, pos, head, d)));
  }
  return m;
}

// Checks that the gathered KV holds the given absolute positions, in order, each element within
// `relative` × its row's absmax (0: exactly).
void expect_positions(const GatheredKv& kv, const std::vector<std::uint64_t>& positions,
                      float relative = 0.0f) {
  ASSERT_EQ(kv.len, positions.size());
  ASSERT_EQ(kv.layers.size(), kLayers.size());
  for (std::size_t l = 0; l < kLayers.size(); ++l) {
    const LayerKv& layer = kv.layers[l];
    for (std::uint64_t h = 0; h < layer.num_kv_heads; ++h) {
      for (std::size_t t = 0; t < positions.size(); ++t) {
        for (std::uint64_t d = 0; d < layer.head_dim; ++d) {
          // Gathered arrays are [head][token][dim]. With 17 tokens of 3 dims, head 1, token 2, dim
          // 0 sits at (17 + 2) × 3 = 57.
          const std::size_t at = (h * kv.len + t) * layer.head_dim + d;
          ASSERT_NEAR(layer.keys[at], value_at(l, 0, positions[t], h, d),
                      relative * row_absmax(l, 0, positions[t], h))
              << "layer " << l << " token " << t;
          ASSERT_NEAR(layer.values[at], value_at(l, 1, positions[t], h, d),
                      relative * row_absmax(l, 1, positions[t], h));
        }
      }
    }
  }
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t p = from; p < to; ++p) out.push_back(p);
  return out;
}

TEST(PagedCacheTest, AppendFillsPagesSlotBySlotAndGathersBack) {
  PagedKvCache cache = make_cache(16);
  const std::uint64_t seq = cache.create_sequence();
  // Sequence ids start at 0 and count up.
  EXPECT_EQ(seq, 0u);
  EXPECT_EQ(cache.create_sequence(), 1u);
  EXPECT_EQ(cache.append_kv(seq, token_rows(0).rows), 0u);
  EXPECT_EQ(cache.table().sequence_pages(seq)->size(), 1u);
  // One token fills slot 0 of a fresh page.
  EXPECT_EQ(cache.table().page(cache.table().sequence_pages(seq)->at(0))->filled, 1u);
  append_n(cache, seq, 15);
  // Sixteen tokens exactly fill one 16-slot page.
  EXPECT_EQ(cache.table().sequence_pages(seq)->size(), 1u);
  append_n(cache, seq, 1);  // the seventeenth token
  EXPECT_EQ(cache.table().sequence_pages(seq)->size(), 2u);
  expect_positions(*cache.gather_sequence(seq), range(0, 17));

  // Sequence 1 has no tokens, so it gathers with length 0 and empty arrays.
  const GatheredKv empty = *cache.gather_sequence(1);
  EXPECT_EQ(empty.len, 0u);
  EXPECT_TRUE(empty.layers[0].keys.empty());
}

TEST(PagedCacheTest, QuantisedPagesGatherWithinTheirPrecision) {
  struct Case {
    KvStorageDtype dtype;
    float relative;
  };
  // Half a step of the row's scale (int8) or half an ulp of three or two mantissa bits (FP8).
  for (const Case c : {Case{KvStorageDtype::Int8, 0.5f / 127.0f},
                       Case{KvStorageDtype::Fp8E4M3, 1.0f / 16.0f},
                       Case{KvStorageDtype::Fp8E5M2, 1.0f / 8.0f}}) {
    SCOPED_TRACE(std::string(to_string(c.dtype)));
    // Eight pages of 4 slots; six tokens span two pages.
    PagedKvCache cache = make_cache(4, 8, c.dtype);
    const std::uint64_t seq = cache.create_sequence();
    append_n(cache, seq, 6);
    // The small factor keeps rounding inside the tolerance itself from failing a value that lies
    // exactly on the bound.
    expect_positions(*cache.gather_sequence(seq), range(0, 6), c.relative * 1.0001f);
  }
}

// Gathering into the caller's buffers: token-major destinations with a gap after each row, prefilled
// with a marker, take exactly what gather_sequence returns, and every marker outside the rows stays.
TEST(PagedCacheTest, GatherIntoStridedBuffersWritesEveryRowAndNothingElse) {
  constexpr float kMarker = -12345.0f;
  for (KvStorageDtype dtype : {KvStorageDtype::F32, KvStorageDtype::Int8, KvStorageDtype::Fp8E4M3}) {
    SCOPED_TRACE(std::string(to_string(dtype)));
    PagedKvCache cache = make_cache(4, 8, dtype);
    const std::uint64_t seq = cache.create_sequence();
    append_n(cache, seq, 10);  // two full pages and half of a third
    const GatheredKv want = *cache.gather_sequence(seq);
    std::vector<std::vector<float>> buffers;
    std::vector<LayerRowDests> dests;
    for (const LayerKvConfig& c : kLayers) {
      // [token][head][dim + 1]
      const std::uint64_t token_stride = c.num_kv_heads * (c.head_dim + 1);
      // In layer 0 the token stride is 2 × 4 = 8, so each buffer holds 80 floats. In layer 1 the
      // stride is 3, giving 30 floats.
      buffers.emplace_back(10 * token_stride, kMarker);
      buffers.emplace_back(10 * token_stride, kMarker);
    }
    for (std::size_t l = 0; l < kLayers.size(); ++l) {
      const std::uint64_t head_stride = kLayers[l].head_dim + 1;
      const std::uint64_t token_stride = kLayers[l].num_kv_heads * head_stride;
      // Each layer's destinations are keys then values, each with its head and token stride.
      dests.push_back({{buffers[2 * l], head_stride, token_stride}, {buffers[2 * l + 1], head_stride, token_stride}});
    }
    ASSERT_TRUE(cache.gather_rows_into(seq, dests));
    for (std::size_t l = 0; l < kLayers.size(); ++l) {
      const LayerKvConfig& c = kLayers[l];
      for (std::uint64_t t = 0; t < 10; ++t) {
        for (std::uint64_t h = 0; h < c.num_kv_heads; ++h) {
          for (std::uint64_t d = 0; d <= c.head_dim; ++d) {
            const std::size_t at = t * c.num_kv_heads * (c.head_dim + 1) + h * (c.head_dim + 1) + d;
            // The entry after each row is the gap and must keep the marker.
            if (d == c.head_dim) {
              ASSERT_EQ(buffers[2 * l][at], kMarker);
              ASSERT_EQ(buffers[2 * l + 1][at], kMarker);
              continue;
            }
            // The same element in gather_sequence's [head][token][dim] layout for 10 tokens.
            const std::size_t from = (h * 10 + t) * c.head_dim + d;
            ASSERT_EQ(buffers[2 * l][at], want.layers[l].keys[from]) << l << " " << t << " " << h << " " << d;
            ASSERT_EQ(buffers[2 * l + 1][at], want.layers[l].values[from]);
          }
        }
      }
    }
    // One value short of the last row (the gap after it is not needed) is refused before anything
    // is written.
    buffers[3].assign(buffers[3].size() - 2, kMarker);
    dests[1].values.data = buffers[3];
    // Buffer 0 is reset so that any write from the refused call would show.
    buffers[0].assign(buffers[0].size(), kMarker);
    auto short_row = cache.gather_rows_into(seq, dests);
    ASSERT_FALSE(short_row);
    EXPECT_EQ(short_row.error().to_string(), KvError::invalid_tensor_shape(kWrongRowLength).to_string());
    EXPECT_EQ(buffers[0][0], kMarker);
    // 29 floats are exactly enough, with the trailing gap left out.
    buffers[3].push_back(kMarker);
    dests[1].values.data = buffers[3];
    ASSERT_TRUE(cache.gather_rows_into(seq, dests));
    // Passes one layer's destinations for a two-layer model.
    auto one_layer = cache.gather_rows_into(seq, std::span(dests).first(1));
    ASSERT_FALSE(one_layer);
    EXPECT_EQ(one_layer.error().to_string(), KvError::invalid_tensor_shape(kWrongLayerCount).to_string());
  }
}

TEST(PagedCacheTest, OverwriteBelowTheLengthAndRefuseGaps) {
  PagedKvCache cache = make_cache(4);
  const std::uint64_t seq = cache.create_sequence();
  append_n(cache, seq, 4);
  // Position 1 lies below the length 4, so the write overwrites in place and the length stays the
  // same.
  ASSERT_TRUE(cache.append_layer_rows(seq, 1, token_rows(9).rows));
  EXPECT_EQ(cache.table().sequence_len(seq), 4u);
  expect_positions(*cache.gather_sequence(seq), {0, 9, 2, 3});
  // Writing position 5 would leave position 4 empty.
  EXPECT_EQ(cache.append_layer_rows(seq, 5, token_rows(5).rows).error(),
            KvError::invalid_position(5, 4));
  EXPECT_EQ(cache.append_layer_rows(seq, 5, token_rows(5).rows).error().to_string(),
            "Invalid position 5 for sequence length 4");
}

// Token rows of positions [from, from + count) as runs: keys laid out [head][token][dim], values
// [token][head][dim], so both stride orders are read.
struct Runs {
  std::vector<std::vector<float>> keys, values;
  std::vector<LayerRowRuns> layers;
};

// Source values come from positions from through from + count − 1.
Runs token_runs(std::uint64_t from, std::uint64_t count) {
  Runs r;
  for (std::size_t l = 0; l < kLayers.size(); ++l) {
    const std::uint64_t heads = kLayers[l].num_kv_heads;
    const std::uint64_t dims = kLayers[l].head_dim;
    std::vector<float> k(heads * count * dims), v(heads * count * dims);
    for (std::uint64_t h = 0; h < heads; ++h) {
      for (std::uint64_t t = 0; t < count; ++t) {
        for (std::uint64_t d = 0; d < dims; ++d) {
          k[(h * count + t) * dims + d] = value_at(l, 0, from + t, h, d);
          v[(t * heads + h) * dims + d] = value_at(l, 1, from + t, h, d);
        }
      }
    }
    r.keys.push_back(std::move(k));
    r.values.push_back(std::move(v));
  }
  for (std::size_t l = 0; l < kLayers.size(); ++l) {
    const std::uint64_t heads = kLayers[l].num_kv_heads;
    const std::uint64_t dims = kLayers[l].head_dim;
    // For layer 0 with 3 tokens, the keys have head stride 9 and token stride 3. The values have
    // head stride 3 and token stride 6.
    r.layers.push_back({{r.keys[l], count * dims, dims}, {r.values[l], dims, heads * dims}, heads, dims});
  }
  return r;
}

TEST(PagedCacheTest, ARunOfTokensWritesWhatTokenByTokenWritesWould) {
  struct Case {
    KvStorageDtype dtype;
    std::uint64_t before;    // tokens appended first
    std::uint64_t position;  // the run's first token
    std::uint64_t count;
    bool window = false;     // window 8 with sinks 2 after the first tokens: positions 4 to 11 go
  };
  // Pages of 4 tokens; the run's values differ from the first tokens', so overwrites show.
  const Case cases[] = {
      {KvStorageDtype::F32, 0, 0, 9},        // from an empty sequence over two page ends
      {KvStorageDtype::F32, 6, 3, 8},        // overwrites from mid-page on, then appends
      {KvStorageDtype::Int8, 6, 3, 8},
      {KvStorageDtype::Fp8E4M3, 5, 5, 6},    // appends from mid-page on
      {KvStorageDtype::Fp8E5M2, 7, 1, 5},    // overwrites only
      {KvStorageDtype::Int8, 20, 2, 4, true},  // sinks, then the dropped positions: stops at 4
      {KvStorageDtype::F32, 20, 13, 9, true},  // within the window, then appends
      {KvStorageDtype::F32, 3, 5, 2},        // past the end: refused
  };
  // Run values come from position + 50, so they differ from what the first tokens stored.
  constexpr std::uint64_t kShift = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << to_string(c.dtype) << " before " << c.before << " at "
                                    << c.position << " count " << c.count);
    auto prepare = [&](PagedKvCache& cache) {
      const std::uint64_t seq = cache.create_sequence();
      append_n(cache, seq, c.before);
      if (c.window) {
        // After 20 tokens, window 8 with 2 sinks drops two pages.
        EXPECT_EQ(cache.apply_sliding_window(seq, 8, 2), 2u);
      }
      return seq;
    };
    PagedKvCache one_by_one = make_cache(4, 16, c.dtype);
    const std::uint64_t a = prepare(one_by_one);
    KvResult<void> expected;
    // Token-by-token writes stop at the first failure, and that result becomes the expected one.
    for (std::uint64_t p = c.position; p < c.position + c.count && expected; ++p) {
      expected = one_by_one.append_layer_rows(a, p, token_rows(p + kShift).rows);
    }
    PagedKvCache at_once = make_cache(4, 16, c.dtype);
    const std::uint64_t b = prepare(at_once);
    const Runs runs = token_runs(c.position + kShift, c.count);
    // The run call must return the same success or error and leave the same state.
    EXPECT_EQ(at_once.write_token_rows(b, c.position, c.count, runs.layers), expected);

    EXPECT_EQ(at_once.table().sequence_len(b), one_by_one.table().sequence_len(a));
    const std::vector<std::uint32_t>& pages = *at_once.table().sequence_pages(b);
    // Both caches made identical allocations, so page ids compare directly. Every storage array
    // must match element for element.
    ASSERT_EQ(pages, *one_by_one.table().sequence_pages(a));
    for (std::uint32_t id : pages) {
      const KvPage& got = *at_once.table().page(id);
      const KvPage& want = *one_by_one.table().page(id);
      EXPECT_EQ(got.filled, want.filled);
      EXPECT_THAT(got.storage.f32_values(), testing::ElementsAreArray(want.storage.f32_values()));
      EXPECT_THAT(got.storage.int8_values(), testing::ElementsAreArray(want.storage.int8_values()));
      EXPECT_THAT(got.storage.fp8_values(), testing::ElementsAreArray(want.storage.fp8_values()));
      EXPECT_THAT(got.storage.scales(), testing::ElementsAreArray(want.storage.scales()));
    }
  }
}

TEST(PagedCacheTest, ARunMustLieWithinItsData) {
  PagedKvCache cache = make_cache(4);
  const std::uint64_t seq = cache.create_sequence();
  Runs runs = token_runs(0, 3);
  // Three tokens' rows hold two tokens fewer than five.
  EXPECT_EQ(cache.write_token_rows(seq, 0, 5, runs.layers).error(),
            KvError::invalid_tensor_shape(kWrongRowLength));
  // A head_dim that disagrees with layer 1's 2 dims is also refused as a wrong row length.
  runs.layers[1].head_dim = 1;
  EXPECT_EQ(cache.write_token_rows(seq, 0, 3, runs.layers).error(),
            KvError::invalid_tensor_shape(kWrongRowLength));
  // Both refusals came before anything was written.
  EXPECT_EQ(cache.table().sequence_len(seq), 0u);
}

TEST(PagedCacheTest, AppendChecksShapesBeforeTheSequence) {
  PagedKvCache cache = make_cache(4);
  Token t = token_rows(0);
  // Shapes are valid here, so the unknown sequence is what fails.
  EXPECT_EQ(cache.append_kv(42, t.rows).error(), KvError::sequence_not_found(42));
  const std::uint64_t seq = cache.create_sequence();
  std::vector<LayerRows> one_layer(t.rows.begin(), t.rows.begin() + 1);
  EXPECT_EQ(cache.append_kv(seq, one_layer).error().to_string(),
            "Invalid KV tensor shape: wrong number of layers");
  t.rows[1].values = t.rows[1].values.first(1);
  // Sequence 99 does not exist either, yet the short values row is reported first.
  EXPECT_EQ(cache.append_layer_rows(99, 0, t.rows).error().to_string(),
            "Invalid KV tensor shape: layer key/value length must be num_kv_heads * head_dim");

  // A cache without tensor storage refuses appends and gathers. It still tracks lengths and pages
  // through reserve_tokens.
  PagedKvCache bare(4, 8);
  const std::uint64_t s = bare.create_sequence();
  EXPECT_EQ(bare.append_kv(s, token_rows(0).rows).error(), KvError::tensor_storage_not_configured());
  EXPECT_EQ(bare.gather_sequence(s).error().to_string(),
            "Tensor storage is not configured for this cache");
  ASSERT_TRUE(bare.reserve_tokens(s, 9));
  EXPECT_EQ(bare.table().sequence_len(s), 9u);
  // 9 tokens on 4-slot pages take 3 pages, the last holding 1.
  EXPECT_EQ(bare.table().sequence_pages(s)->size(), 3u);
  EXPECT_EQ(bare.table().page(bare.table().sequence_pages(s)->back())->filled, 1u);
}

TEST(PagedCacheTest, WindowWithoutSinksDropsWholePages) {
  PagedKvCache cache = make_cache(4);
  const std::uint64_t seq = cache.create_sequence();
  append_n(cache, seq, 20);
  const std::vector<std::uint32_t> before = *cache.table().sequence_pages(seq);
  // 20 tokens span 5 pages. Keeping the last 8 positions (12 to 19) drops the 3 pages below them.
  EXPECT_EQ(cache.apply_sliding_window(seq, 8, 0), 3u);
  EXPECT_EQ(cache.table().first_retained(seq), 12u);
  // Slots count from the first kept page, so position 12 is slot 0.
  EXPECT_EQ(cache.physical_slot(seq, 12), 0u);
  EXPECT_EQ(*cache.table().sequence_pages(seq),
            std::vector<std::uint32_t>(before.begin() + 3, before.end()));
  // Each dropped page is released back to refcount 0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cache.table().page(before[i])->refcount, 0u);
  expect_positions(*cache.gather_sequence(seq), range(12, 20));
  EXPECT_EQ(cache.apply_sliding_window(seq, 8, 0), 0u);  // nothing further out

  EXPECT_EQ(cache.append_layer_rows(seq, 6, token_rows(6).rows).error().to_string(),
            "Position 6 was evicted; first retained position is 12");
  // Truncating to 6, or looking up its slot, would need the evicted position.
  EXPECT_EQ(cache.truncate_sequence(seq, 6).error(), KvError::position_evicted(6, 12));
  EXPECT_EQ(cache.physical_slot(seq, 6).error(), KvError::position_evicted(6, 12));

  // Cutting to nothing needs no evicted position: the sequence starts again from position 0.
  const std::vector<std::uint32_t> kept = *cache.table().sequence_pages(seq);
  ASSERT_TRUE(cache.truncate_sequence(seq, 0));
  EXPECT_EQ(cache.table().sequence_len(seq), 0u);
  EXPECT_EQ(cache.table().first_retained(seq), 0u);
  EXPECT_TRUE(cache.table().sequence_pages(seq)->empty());
  for (std::uint32_t id : kept) EXPECT_EQ(cache.table().page(id)->refcount, 0u);
  append_n(cache, seq, 3);
  expect_positions(*cache.gather_sequence(seq), range(0, 3));
}

TEST(PagedCacheTest, WindowWithSinksKeepsTheLeadingPages) {
  PagedKvCache cache = make_cache(4);
  const std::uint64_t seq = cache.create_sequence();
  append_n(cache, seq, 20);
  // 2 sinks round up to one whole 4-slot page (sink_len 4). Positions 4 to 11 on two pages go,
  // leaving the sink page and positions 12 to 19.
  EXPECT_EQ(cache.apply_sliding_window(seq, 8, 2), 2u);
  EXPECT_EQ(cache.table().first_retained(seq), 12u);
  EXPECT_EQ(cache.table().sink_len(seq), 4u);
  EXPECT_EQ(cache.table().sequence_pages(seq)->size(), 3u);
  EXPECT_EQ(cache.physical_slot(seq, 2), 2u);
  // Position 12 follows the 4 sink slots.
  EXPECT_EQ(cache.physical_slot(seq, 12), 4u);
  std::vector<std::uint64_t> kept = range(0, 4);
  for (std::uint64_t p = 12; p < 20; ++p) kept.push_back(p);
  const GatheredKv kv = *cache.gather_sequence(seq);
  EXPECT_EQ(kv.first_retained, 12u);
  EXPECT_EQ(kv.sink_len, 4u);
  expect_positions(kv, kept);

  // The window moves on: appends continue after the retained region.
  append_n(cache, seq, 4);
  // With 24 tokens the window starts at 16, so the page holding 12 to 15 is dropped.
  EXPECT_EQ(cache.apply_sliding_window(seq, 8, 2), 1u);
  kept = range(0, 4);
  for (std::uint64_t p = 16; p < 24; ++p) kept.push_back(p);
  expect_positions(*cache.gather_sequence(seq), kept);

  // Truncating into the sink region ends sink mode.
  ASSERT_TRUE(cache.truncate_sequence(seq, 3));
  EXPECT_EQ(cache.table().sink_len(seq), 0u);
  EXPECT_EQ(cache.table().first_retained(seq), 0u);
  // The three tokens fit in the sink page, which is the only page left.
  EXPECT_EQ(cache.table().sequence_pages(seq)->size(), 1u);
  expect_positions(*cache.gather_sequence(seq), range(0, 3));

  // A zero window is refused whether or not sinks are asked for.
  for (std::uint64_t sink : {0u, 2u}) {
    EXPECT_EQ(cache.apply_sliding_window(seq, 0, sink).error().to_string(),
              "Sliding-window size must be greater than zero");
  }
}

TEST(PagedCacheTest, AnotherSinkSizeOnAWindowedSequenceIsRefused) {
  std::vector<std::uint64_t> kept = range(0, 4);
  for (std::uint64_t p = 12; p < 20; ++p) kept.push_back(p);
  // Sinks of 2 tokens take one 4-token page; 4 rounds to the same page, 0, 5 and 2^63 do not.
  for (const std::uint64_t sink : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{1} << 63}) {
    PagedKvCache cache = make_cache(4);
    const std::uint64_t seq = cache.create_sequence();
    append_n(cache, seq, 20);
    ASSERT_EQ(cache.apply_sliding_window(seq, 8, 2), 2u);
    const auto refused = cache.apply_sliding_window(seq, 6, sink);
    ASSERT_FALSE(refused) << sink;
    // first() reports the sink length the sequence keeps, which is 4.
    EXPECT_EQ(refused.error().kind(), KvError::Kind::SinkSizeChanged) << sink;
    EXPECT_EQ(refused.error().first(), 4u);
    expect_positions(*cache.gather_sequence(seq), kept);
    // Asking for 4 sinks rounds to the same page and is accepted. The window is already applied,
    // so nothing more drops.
    EXPECT_EQ(cache.apply_sliding_window(seq, 8, 4), 0u) << sink;
  }
  // Sinks asked for after a window without them: positions 0 to 11 are gone already.
  PagedKvCache cache = make_cache(4);
  const std::uint64_t seq = cache.create_sequence();
  append_n(cache, seq, 20);
  ASSERT_EQ(cache.apply_sliding_window(seq, 8, 0), 3u);
  // 2 sinks round to 4 slots, which differs from the 0 the sequence keeps.
  EXPECT_EQ(cache.apply_sliding_window(seq, 4, 2).error(), KvError::sink_size_changed(0, 4));
  EXPECT_EQ(cache.apply_sliding_window(seq, 8, 2).error().to_string(),
            "Sliding-window sink size changed: the sequence keeps 0 sink tokens, asked for 4");
  expect_positions(*cache.gather_sequence(seq), range(12, 20));
}

TEST(PagedCacheTest, TruncateReleasesTailPagesAndAppendsResume) {
  PagedKvCache cache = make_cache(4);
  const std::uint64_t seq = cache.create_sequence();
  append_n(cache, seq, 10);
  // The third page holds positions 8 and 9.
  const std::uint32_t third = cache.table().sequence_pages(seq)->at(2);
  // A cut allocates nothing: it is what a failed request falls back on when memory ran out.
  bool cut = false;
  EXPECT_EQ(test_support::count_allocations([&] { cut = cache.truncate_sequence(seq, 6).has_value(); }), 0u);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cache.table().sequence_pages(seq)->size(), 2u);
  EXPECT_EQ(cache.table().page(third)->refcount, 0u);
  // Cutting to 6 leaves positions 4 and 5 on the second page.
  EXPECT_EQ(cache.table().page(cache.table().sequence_pages(seq)->at(1))->filled, 2u);
  // A cut cannot lengthen the sequence.
  EXPECT_EQ(cache.truncate_sequence(seq, 7).error(), KvError::invalid_position(7, 6));
  append_n(cache, seq, 3);
  expect_positions(*cache.gather_sequence(seq), range(0, 9));
  // Cutting to zero also allocates nothing and leaves the sequence with no pages.
  EXPECT_EQ(test_support::count_allocations([&] { cut = cache.truncate_sequence(seq, 0).has_value(); }), 0u);
  EXPECT_TRUE(cut);
  EXPECT_TRUE(cache.table().sequence_pages(seq)->empty());
}

TEST(PagedCacheTest, WritingIntoAPageThePrefixCacheHoldsCopiesItFirst) {
  PagedKvCache cache = make_cache(4);
  PrefixCache prefixes;
  const std::uint64_t seq = cache.create_sequence();
  append_n(cache, seq, 6);
  const std::vector<std::uint32_t> pages = *cache.table().sequence_pages(seq);
  const std::vector<std::uint32_t> tokens = {1, 2, 3, 4, 5, 6};
  // The prefix cache takes its own reference to each page.
  prefixes.insert_retained(tokens, pages, cache.table());
  ASSERT_EQ(cache.table().page(pages[1])->refcount, 2u);

  // Rewind into the shared page and write a different token there.
  ASSERT_TRUE(cache.truncate_sequence(seq, 5));
  // Page 1 is shared, so the write goes to a copy holding position 4 from the original plus the
  // new row. The original stays with the prefix cache.
  ASSERT_TRUE(cache.append_layer_rows(seq, 5, token_rows(77).rows));
  const std::vector<std::uint32_t>& now = *cache.table().sequence_pages(seq);
  EXPECT_EQ(now[0], pages[0]);
  EXPECT_NE(now[1], pages[1]);
  EXPECT_EQ(cache.table().page(pages[1])->refcount, 1u);  // only the prefix cache holds it
  EXPECT_EQ(cache.table().page(now[1])->filled, 2u);
  expect_positions(*cache.gather_sequence(seq), {0, 1, 2, 3, 4, 77});

  // The cached page still holds the original token: attach it to a new sequence and gather.
  const PrefixMatch match = prefixes.match_and_retain(tokens, cache.table());
  ASSERT_EQ(match.matched, 6u);
  const std::uint64_t other = cache.create_sequence();
  // The matched pages are attached by hand: first a reference for the new sequence, then the page
  // goes on its list.
  for (std::uint32_t id : match.pages) {
    cache.table().retain_page(id);
    cache.table().push_sequence_page(other, id);
  }
  // Drops the references match_and_retain took; the sequence keeps its own.
  prefixes.release_match(tokens, match, cache.table());
  // Attaching pages does not set the length, so it is set to the 6 matched tokens.
  cache.table().set_sequence_len(other, 6);
  expect_positions(*cache.gather_sequence(other), range(0, 6));

  // Releasing both sequences leaves exactly the prefix cache's references.
  ASSERT_TRUE(cache.release_sequence(seq));
  ASSERT_TRUE(cache.release_sequence(other));
  ASSERT_TRUE(cache.release_sequence(other));  // unknown now: nothing to do
  // Only the prefix cache's reference remains on each page, and both pages stay resident.
  EXPECT_EQ(cache.table().page(pages[0])->refcount, 1u);
  EXPECT_EQ(cache.table().page(pages[1])->refcount, 1u);
  EXPECT_EQ(cache.table().resident_page_count(), 2u);
}

TEST(PagedCacheTest, RunningOutOfPages) {
  PagedKvCache none = make_cache(4, 0);
  const std::uint64_t seq = none.create_sequence();
  // With no pages in the budget, the first append fails for want of one page.
  EXPECT_EQ(none.append_kv(seq, token_rows(0).rows).error().to_string(),
            "Out of memory: need 1 pages, have 0");

  // A failed reservation keeps the pages it obtained but not the new length.
  PagedKvCache bare(4, 0);
  const std::uint64_t s = bare.create_sequence();
  // The error reports needing 1 page with 0 available, and the length stays 0.
  EXPECT_EQ(bare.reserve_tokens(s, 5).error(), KvError::out_of_memory(1, 0));
  EXPECT_EQ(bare.table().sequence_len(s), 0u);
  // An unknown sequence is reported as not found before any page is sought.
  EXPECT_EQ(bare.reserve_tokens(77, 1).error(), KvError::sequence_not_found(77));
}

TEST(PagedCacheTest, ErrorMessages) {
  const std::pair<KvError, const char*> cases[] = {
      {KvError::sequence_not_found(3), "Sequence 3 not found"},
      {KvError::out_of_memory(2, 1), "Out of memory: need 2 pages, have 1"},
      {KvError::invalid_position(5, 4), "Invalid position 5 for sequence length 4"},
      {KvError::position_evicted(6, 12), "Position 6 was evicted; first retained position is 12"},
      {KvError::invalid_sliding_window(), "Sliding-window size must be greater than zero"},
      {KvError::tensor_storage_not_configured(), "Tensor storage is not configured for this cache"},
      {KvError::invalid_tensor_shape("x"), "Invalid KV tensor shape: x"},
      {KvError::unsupported_dtype("int4"), "Unsupported KV dtype: int4"},
      {KvError::unsupported_quantization_axis("channel"),
       "Unsupported KV quantization axis 'channel': only per-token quantization preserves the "
       "append-without-requantize invariant"},
      {KvError::invalid_layer(9, 4), "Invalid KV layer 9 for model with 4 layers"},
      {KvError::invalid_quantization_config("bad"), "Invalid KV quantization config: bad"},
      {KvError::page_not_found(11), "Page 11 not found"},
  };
  // Each error's to_string must match its text exactly.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace corvane::kv

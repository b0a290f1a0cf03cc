// KV bridge: present/past pairing and KV geometry from I/O descriptions, token rows, and the
// transfers between KV tensors and pages.

#include <gtest/gtest.h>

#include <algorithm>

#include <numeric>

#include "decode_test_util.h"
#include "engine/kv_bridge/kv_mapping.h"
#include "engine/kv_bridge/kv_transfer.h"

namespace corvane::engine::kv_bridge {
namespace {

using ort::SessionIoInfo;
using ort::Tensor;
using testing::error_text;
using testing::io;
using testing::must;
// Every present and past KV port in these tests is declared Float32, so only the error cases pick
// another element type.
constexpr auto F32 = ort::TensorElementType::Float32;

// Builds a model's inputs: input_ids, then one past key and one past value per layer, named
// past_key_values.{i}.key and .value. Each has the given dims, by default a symbolic batch and
// sequence with 2 heads and head_dim 16. A present layer index at or above `layers` therefore has
// no past input to pair with.
std::vector<SessionIoInfo> past_inputs(int layers, std::vector<std::int64_t> dims = {-1, 2, -1, 16}) {
  std::vector<SessionIoInfo> out = {io("input_ids", ort::TensorElementType::Int64, {-1, -1})};
  for (int i = 0; i < layers; ++i) {
    out.push_back(io(fmt::format("past_key_values.{}.key", i), F32, dims));
    out.push_back(io(fmt::format("past_key_values.{}.value", i), F32, dims));
  }
  return out;
}

// The present outputs are listed out of layer order and mixed with logits, so the mapping must
// skip logits and sort layers by their numeric index. Layer 10 lands after layer 2, not between 1
// and 2 as a text sort would put it.
TEST(KvMapping, PairsPresentOutputsWithPastInputsInLayerOrder) {
  const std::vector<SessionIoInfo> outputs = {
      io("logits", F32, {-1, -1, 32000}),       io("present.10.key", F32, {-1, 2, -1, 16}),
      io("present.2.key", F32, {-1, 2, -1, 16}), io("present.1.key", F32, {-1, 2, -1, 16}),
      io("present.1.value", F32, {-1, 2, -1, 16}), io("present.10.value", F32, {-1, 2, -1, 16}),
      io("present.2.value", F32, {-1, 2, -1, 16}),
  };
  // Past inputs exist for 11 layers, but only the three layers with present outputs (1, 2 and 10)
  // are mapped.
  auto inputs = past_inputs(11);
  // The page size and the storage dtype are passed through as given: Int8 storage is recorded
  // although every tensor is Float32.
  auto mapping = must(map_present_to_past(inputs, outputs, 16, kv::KvStorageDtype::Int8));
  ASSERT_TRUE(mapping);
  ASSERT_EQ(mapping->num_layers, 3u);
  EXPECT_EQ(mapping->layers[0],
            (KvLayerNames{"present.1.key", "present.1.value", "past_key_values.1.key", "past_key_values.1.value"}));
  EXPECT_EQ(mapping->layers[2].present_key, "present.10.key");
  EXPECT_EQ(mapping->kv_heads, 2u);
  EXPECT_EQ(mapping->head_dim, 16u);
  EXPECT_EQ(mapping->page_size, 16u);
  EXPECT_EQ(mapping->storage_dtype, kv::KvStorageDtype::Int8);
  // A heads-first shape [batch, heads, sequence, dim] yields these axes; the sequence-first tests
  // below show the first two entries swapped.
  EXPECT_EQ(mapping->layer_dims[0].axes, (KvAxes{1, 2, 3, 4}));

  // With no present outputs at all, the result is a successful empty optional, not an error, so a
  // model without KV still loads.
  EXPECT_FALSE(must(map_present_to_past(inputs, std::vector{io("logits", F32, {-1, -1, 8})}, 16,
                                        kv::KvStorageDtype::F32)));
}

TEST(KvMapping, KeyOrValueIsReadFromTheLastNameComponent) {
  // Both names contain "key": a whole-name test would count two keys and no value.
  const std::vector<SessionIoInfo> outputs = {io("present_key_values.0.key", F32, {-1, 2, -1, 16}),
                                              io("present_key_values.0.value", F32, {-1, 2, -1, 16})};
  // The past name comes from the matching past input, not from the present name, whose prefix
  // differs here.
  auto mapping = must(map_present_to_past(past_inputs(1), outputs, 16, kv::KvStorageDtype::F32));
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->layers[0].present_value, "present_key_values.0.value");
  EXPECT_EQ(mapping->layers[0].past_value, "past_key_values.0.value");
}

TEST(KvMapping, Errors) {
  struct Case {
    std::vector<SessionIoInfo> outputs;
    std::string error;
  };
  const std::vector<std::int64_t> d = {-1, 2, -1, 16};
  // All cases use past inputs for layers 0 to 2. Mismatched key and value counts are reported as
  // counts. A key of the wrong type or rank gives its type and shape. A shape with every axis
  // symbolic has no head_dim. A symbolic heads axis has no head count. A value of a non-float type
  // is refused. Layer 3 has no past input. A value shape that differs from its key's is reported
  // with both shapes.
  const std::vector<Case> cases = {
      {{io("present.0.key", F32, d), io("present.1.key", F32, d), io("present.2.key", F32, d),
        io("present.0.value", F32, d), io("present.1.value", F32, d)},
       "model exposes mismatched present key/value outputs: 3 keys, 2 values"},
      {{io("present.0.key", ort::TensorElementType::Int64, d), io("present.0.value", F32, d)},
       "present KV output 'present.0.key' must be Float32, Float16, or BFloat16 rank >= 3, got Int64 [-1, 2, -1, 16]"},
      {{io("present.0.key", F32, {-1, -1, -1, -1}), io("present.0.value", F32, d)},
       "cannot infer KV head_dim from 'present.0.key'"},
      {{io("present.0.key", F32, {-1, -1, -1, 16}), io("present.0.value", F32, d)},
       "cannot infer KV heads from 'present.0.key'"},
      {{io("present.0.key", F32, d), io("present.0.value", ort::TensorElementType::Int8, d)},
       "KV present outputs must be Float32, Float16, or BFloat16"},
      {{io("present.3.key", F32, d), io("present.3.value", F32, d)},
       "missing past input for present output 'present.3.key'"},
      {{io("present.0.key", F32, d), io("present.0.value", F32, {-1, 2, -1, 32})},
       "present KV output 'present.0.value' has shape [-1, 2, -1, 32], which does not match its key output "
       "'present.0.key' [-1, 2, -1, 16]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(map_present_to_past(past_inputs(3), c.outputs, 16, kv::KvStorageDtype::F32)), c.error);
  }
}

TEST(KvMapping, TheSequenceAxisComesFromDeclaredShapesNeverFromLengths) {
  // Sequence before heads.
  auto g = must(infer_kv_dims(io("present.0.key", F32, {-1, -1, 8, 64})));
  // Index 1 is the only symbolic axis after the batch, so it is taken as the sequence, and the
  // fixed 8 and 64 give heads and head_dim.
  EXPECT_EQ(g, (KvGeometry{8, 64, KvAxes{2, 1, 3, 4}}));
  // A fixed sequence length cannot be told from a head count by the output alone...
  const auto fixed = io("present.0.key", F32, {-1, 1024, 8, 64});
  EXPECT_EQ(error_text(infer_kv_dims(fixed)),
            "cannot determine the KV layout of 'present.0.key' from its declared shape [-1, 1024, 8, 64]; the sequence "
            "axis must be the only symbolic axis after the batch axis (or differ from the past input's)");
  // ...but the paired past input shows which axis grows.
  const auto past = io("past.0.key", F32, {-1, -1, 8, 64});
  // The past input is symbolic at index 1 where the present declares 1024, and that differing axis
  // marks the sequence.
  EXPECT_EQ(must(infer_kv_dims(fixed, &past)), (KvGeometry{8, 64, KvAxes{2, 1, 3, 4}}));
  // With two symbolic axes after the batch and no past input, no geometry can be chosen, so the
  // call fails.
  EXPECT_FALSE(infer_kv_dims(io("present.0.key", F32, {-1, -1, -1, 2, 64})).has_value());
}

TEST(KvMapping, TokenRowsFollowTheDeclaredAxes) {
  // iota fills the tensor so each value equals its own flat index, which lets the expected values
  // below be computed from coordinates.
  std::vector<float> data(1 * 8 * 5 * 4);
  std::iota(data.begin(), data.end(), 0.0f);
  const KvGeometry heads_first{8, 4, KvAxes{1, 2, 3, 4}};
  const std::vector<std::int64_t> shape = {1, 8, 5, 4};
  // Token 4 of an 8-head, head_dim 4 tensor gives 8 × 4 = 32 values ordered [head][dim].
  auto row = must(read_token_row(data, shape, heads_first, 4));
  ASSERT_EQ(row.size(), 32u);
  // Head 3, dim 2 of token 4 in [1, 8, 5, 4] sits at flat index ((3 × 5) + 4) × 4 + 2 = 78.
  EXPECT_EQ(row[3 * 4 + 2], static_cast<float>((3 * 5 + 4) * 4 + 2));
  // Token 5 is one past the sequence axis of length 5. The next two checks give a geometry whose
  // head_dim (16) or head count (4) matches no axis of the shape.
  EXPECT_EQ(error_text(read_token_row(data, shape, heads_first, 5)), "KV tensor sequence axis not found");
  EXPECT_EQ(error_text(read_token_row(data, shape, KvGeometry{8, 16, heads_first.axes}, 0)),
            "KV tensor head_dim axis not found");
  EXPECT_EQ(error_text(read_token_row(data, shape, KvGeometry{4, 4, heads_first.axes}, 0)),
            "KV tensor head axis not found");
  // The shape is valid, but only 10 values are present. Token 1 of head 1 starts at (1 × 5 + 1) ×
  // 4 = 24, so the read runs past the data, and the data length is checked apart from the shape.
  EXPECT_EQ(error_text(read_token_row(std::span(data).first(10), shape, heads_first, 1)),
            "present KV tensor index out of bounds");

  // [1, 8, 8, 4] laid out (batch, sequence, heads, dim): equal lengths, read by the declared axes.
  std::vector<float> square(1 * 8 * 8 * 4);
  std::iota(square.begin(), square.end(), 0.0f);
  // Heads and sequence both have length 8, so only the declared axes tell them apart. Token 3,
  // head 5, dim 1 is at ((3 × 8) + 5) × 4 + 1 = 117.
  const KvGeometry seq_first{8, 4, KvAxes{2, 1, 3, 4}};
  auto r = must(read_token_row(square, std::vector<std::int64_t>{1, 8, 8, 4}, seq_first, 3));
  EXPECT_EQ(r[5 * 4 + 1], static_cast<float>((3 * 8 + 5) * 4 + 1));
}

TEST(KvMapping, ATokenRunHoldsTheRowsReadTokenByToken) {
  struct Case {
    std::vector<std::int64_t> shape;
    KvAxes axes;
    std::size_t values;  // of the tensor's data (fewer than its shape holds: rows run out)
    std::uint64_t first, end;
    std::uint64_t tokens;  // read before the first refused token
  };
  const KvAxes heads_first{1, 2, 3, 4};
  const KvAxes seq_first{2, 1, 3, 4};
  // Geometry is 2 heads × head_dim 3. In the fourth case, token 3, head 1, dim 2 needs index ((1 ×
  // 5) + 3) × 3 + 2 = 26, one past the 26 values, so only tokens 0 to 2 are read. In the fifth
  // case, tokens 1 and 2 fit and token 3 is past the 3-long sequence axis.
  const std::vector<Case> cases = {
      {{1, 2, 5, 3}, heads_first, 30, 1, 5, 4},
      {{1, 5, 2, 3}, seq_first, 30, 0, 5, 5},
      {{1, 2, 5, 3}, heads_first, 30, 2, 7, 3},  // past the sequence axis
      {{1, 2, 5, 3}, heads_first, 26, 0, 5, 3},  // the last value of token 3 is missing
      {{1, 2, 3, 3}, heads_first, 18, 1, 6, 2},  // token 3 past both: the sequence axis is named
      {{1, 3, 5, 3}, heads_first, 45, 0, 2, 0},  // three heads where the geometry has two
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << ort::format_shape(c.shape) << " from " << c.first << " to " << c.end);
    std::vector<float> data(c.values);
    std::iota(data.begin(), data.end(), 0.0f);
    const KvGeometry g{2, 3, c.axes};
    // token_run reads tokens first to end − 1 and stops at the first one that fails, keeping the
    // rows read before it and that failure's error.
    const TokenRun run = token_run(data, c.shape, g, c.first, c.end);
    ASSERT_EQ(run.tokens, c.tokens);
    for (std::uint64_t t = 0; t < run.tokens; ++t) {
      const auto row = must(read_token_row(data, c.shape, g, c.first + t));
      for (std::uint64_t h = 0; h < 2; ++h) {
        for (std::uint64_t d = 0; d < 3; ++d) {
          // The run's rows are addressed by head_stride and token_stride, and each element must
          // equal the one a single-token read returns at [head][dim].
          EXPECT_EQ(run.rows.data[h * run.rows.head_stride + t * run.rows.token_stride + d], row[h * 3 + d]);
        }
      }
    }
    // A run that stops short carries exactly the error a single read of the first unread token
    // gives; a complete run carries none.
    if (c.first + run.tokens < c.end) {
      ASSERT_TRUE(run.error);
      EXPECT_EQ(run.error->message(), error_text(read_token_row(data, c.shape, g, c.first + run.tokens)));
    } else {
      EXPECT_FALSE(run.error);
    }
  }
}

// A two-layer mapping over [1, 2, T, 4] tensors named as the fixtures name them.
KvIoMapping small_mapping(std::uint64_t page_size) {
  // Two layers of 2 heads × head_dim 4 with Float32 storage; the logits output is ignored by the
  // mapping.
  auto outputs = std::vector{io("logits", F32, {-1, -1, 8}),          io("present.0.key", F32, {-1, 2, -1, 4}),
                             io("present.0.value", F32, {-1, 2, -1, 4}), io("present.1.key", F32, {-1, 2, -1, 4}),
                             io("present.1.value", F32, {-1, 2, -1, 4})};
  return *must(map_present_to_past(past_inputs(2, {-1, 2, -1, 4}), outputs, page_size, kv::KvStorageDtype::F32));
}

// Position 0 holds zero logits [1, tokens, 8]. Positions 1 to 4 hold key and value tensors [1, 2,
// tokens, 4] for layers 0 and 1, in kNames order. Tensor t counts up from seed + 1000·t, so values
// differ across tensors and across seeds.
std::vector<Tensor> fake_outputs(std::int64_t tokens, float seed) {
  std::vector<Tensor> out;
  out.push_back(must(Tensor::from_f32(std::vector<float>(static_cast<std::size_t>(tokens) * 8, 0.0f), {1, tokens, 8})));
  for (int t = 0; t < 4; ++t) {
    std::vector<float> data(static_cast<std::size_t>(2 * tokens * 4));
    std::iota(data.begin(), data.end(), seed + 1000.0f * static_cast<float>(t));
    out.push_back(must(Tensor::from_f32(std::move(data), {1, 2, tokens, 4})));
  }
  return out;
}

// Names for the fake_outputs positions; mirroring finds each mapped present output by its name in
// this list.
const std::vector<std::string> kNames = {"logits", "present.0.key", "present.0.value", "present.1.key",
                                         "present.1.value"};

TEST(KvTransfer, MirroredRowsEqualThePresentTensors) {
  const KvIoMapping mapping = small_mapping(4);
  auto cache = kv::PagedKvCache::with_tensor_storage(4, kv::KvStorageDtype::F32, mapping.layer_configs(), 8);
  const auto seq = cache.create_sequence();
  auto prefill = fake_outputs(7, 0.0f);
  // The last two arguments are the first position and the count: the prefill copies positions 0 to
  // 6 from 7-token tensors.
  must(mirror_present_into_pages(kNames, mapping, cache, seq, prefill, 0, 7));
  auto step = fake_outputs(8, 0.5f);
  // The step tensors span 8 positions, but only position 7 is copied, appending one token after
  // the prefill.
  must(mirror_present_into_pages(kNames, mapping, cache, seq, step, 7, 1));
  auto gathered = must(cache.gather_sequence(seq));
  ASSERT_EQ(gathered.len, 8u);
  // Layout [head][token][dim] on both sides: equal to the tensors row by row.
  auto key1 = must(prefill[3].to_f32_vec());
  for (std::size_t h = 0; h < 2; ++h) {
    for (std::size_t t = 0; t < 7; ++t) {
      for (std::size_t d = 0; d < 4; ++d) {
        // The gathered layer has 8 tokens per head and the prefill tensor has 7, so the same (h,
        // t, d) element sits at different flat indices on each side.
        EXPECT_EQ(gathered.layers[1].keys[(h * 8 + t) * 4 + d], key1[(h * 7 + t) * 4 + d]);
      }
    }
  }
  auto value0 = must(step[2].to_f32_vec());
  // Head 1, dim 2 of position 7 in layer 0's values must come from the step tensor, not the
  // prefill.
  EXPECT_EQ(gathered.layers[0].values[(1 * 8 + 7) * 4 + 2], value0[(1 * 8 + 7) * 4 + 2]);
}

TEST(KvTransfer, AFailedMirrorLeavesNoRowsBehind) {
  // A page size of 2 means a partial write would show up as extra pages.
  const KvIoMapping mapping = small_mapping(2);
  auto cache = kv::PagedKvCache::with_tensor_storage(2, kv::KvStorageDtype::F32, mapping.layer_configs(), 8);
  const auto seq = cache.create_sequence();
  auto outputs = fake_outputs(6, 0.0f);
  must(mirror_present_into_pages(kNames, mapping, cache, seq, outputs, 0, 1));
  // The last value tensor holds 4 positions: rows 1 to 3 can be read, row 4 cannot.
  outputs[4] = must(Tensor::from_f32(std::vector<float>(2 * 4 * 4, 1.0f), {1, 2, 4, 4}));
  // Positions 1 to 5 are requested, and the replaced value tensor fails at position 4.
  EXPECT_EQ(error_text(mirror_present_into_pages(kNames, mapping, cache, seq, outputs, 1, 5)),
            "KV tensor sequence axis not found");
  // After the failure, the sequence still holds only token 0 on one page: neither the rows read
  // before the failing one nor any page reserved for them remain.
  EXPECT_EQ(cache.table().sequence_len(seq), 1u);
  EXPECT_EQ(cache.table().sequence_pages(seq)->size(), 1u);

  auto missing = kNames;
  missing[4] = "present.1.other";
  // Renaming one output makes the mapped present.1.value unfindable; the error names it and the
  // sequence is left unchanged.
  EXPECT_EQ(error_text(mirror_present_into_pages(missing, mapping, cache, seq, outputs, 1, 1)),
            "missing output 'present.1.value'");
  EXPECT_EQ(cache.table().sequence_len(seq), 1u);

  // The cache refuses rows of another geometry.
  auto other = kv::PagedKvCache::with_tensor_storage(2, kv::KvStorageDtype::F32, {{2, 4}}, 8);
  const auto s2 = other.create_sequence();
  const std::string error = error_text(mirror_present_into_pages(kNames, mapping, other, s2, fake_outputs(2, 0), 0, 2));
  EXPECT_TRUE(error.starts_with("Failed to mirror present KV into pages: ")) << error;
  EXPECT_EQ(other.table().sequence_len(s2), 0u);
}

TEST(KvTransfer, PageIdsAndAttachedPrefixes) {
  auto cache = kv::PagedKvCache(16, 8);
  const auto seq = cache.create_sequence();
  // With 16-token pages, 40 tokens take 3 pages (16 + 16 + 8).
  must(cache.reserve_tokens(seq, 40));
  const auto all = *cache.table().sequence_pages(seq);
  // 33 tokens need ceil(33 / 16) = 3 pages. 0 tokens need none, a count past the sequence returns
  // every page, and an unknown sequence is an error.
  EXPECT_EQ(must(sequence_page_ids(cache, seq, 33)), std::vector<std::uint32_t>(all.begin(), all.begin() + 3));
  EXPECT_TRUE(must(sequence_page_ids(cache, seq, 0)).empty());
  EXPECT_EQ(must(sequence_page_ids(cache, seq, 1000)), all);
  EXPECT_EQ(error_text(sequence_page_ids(cache, 99, 1)), "sequence 99 not found");

  const auto fresh = cache.create_sequence();
  // The first two pages become shared with a second sequence, so each is retained once before
  // attaching.
  for (auto id : std::span(all).first(2)) ASSERT_TRUE(cache.table().retain_page(id));
  // Two 16-token pages can hold the 20 attached tokens, and the sequence length becomes 20.
  must(attach_prefix_pages(cache, fresh, std::span(all).first(2), 20));
  EXPECT_EQ(cache.table().sequence_len(fresh), 20u);
  EXPECT_EQ(error_text(attach_prefix_pages(cache, fresh, std::span(all).first(1), 4)),
            "cannot attach prefix pages to a non-empty sequence");
  EXPECT_EQ(error_text(attach_prefix_pages(cache, 77, {}, 0)), "sequence not found");
  const auto other = cache.create_sequence();
  // 17 tokens do not fit in one 16-token page, so the attach fails.
  EXPECT_FALSE(attach_prefix_pages(cache, other, std::span(all).first(1), 17).has_value());
}

TEST(KvTransfer, ExportedKvIsCutIntoChunks) {
  const KvIoMapping mapping = small_mapping(4);
  ort::KvPayload exported;
  auto outputs = fake_outputs(6, 0.0f);
  exported.emplace_back("past_key_values.0.key", std::move(outputs[1]));
  exported.emplace_back("past_key_values.0.value", std::move(outputs[2]));
  exported.emplace_back("past_key_values.1.key", std::move(outputs[3]));
  // Collecting needs all four past names of the mapping and reports the first missing one.
  EXPECT_EQ(error_text(collect_exported_kv(mapping, exported)), "exported KV missing 'past_key_values.1.value'");
  exported.emplace_back("past_key_values.1.value", std::move(outputs[4]));
  auto layers = must(collect_exported_kv(mapping, exported));
  // Held Float32 tensors are read where they lie: the views show the collected values, in the
  // tensors' own memory; a tensor of another type is refused (the caller widens a copy).
  ort::KvMap held;
  for (auto& [name, tensor] : exported) held.emplace(name, std::make_shared<ort::Tensor>(std::move(tensor)));
  const auto views = must(view_held_kv(mapping, held));
  ASSERT_EQ(views.size(), 2u);
  // The view's data pointer equals the held tensor's, so views alias the tensors instead of
  // copying them.
  EXPECT_EQ(views[1].value.data(), must(held.at("past_key_values.1.value")->data_ptr()));
  EXPECT_TRUE(std::ranges::equal(views[1].value, layers[1].value));
  EXPECT_TRUE(std::ranges::equal(views[0].key_shape, layers[0].key_shape));
  held["past_key_values.1.key"] = std::make_shared<ort::Tensor>(
      must(ort::Tensor::from_f32_as(layers[1].key, layers[1].key_shape, ort::TensorElementType::Float16)));
  EXPECT_EQ(error_text(view_held_kv(mapping, held)), "KV tensor 'past_key_values.1.key' is not Float32 in host memory");
  // Layer 1's key is now Float16, but the missing layer 0 value is reported: layers are checked in
  // order, and layer 0 fails first.
  held.erase("past_key_values.0.value");
  EXPECT_EQ(error_text(view_held_kv(mapping, held)), "exported KV missing 'past_key_values.0.value'");
  // Start 2, count 3 gathers tokens 2 to 4 into [head][token][dim] with a token count of 3.
  auto chunk = must(gather_chunk_payload(layers, mapping, 2, 3));
  EXPECT_EQ(chunk.num_tokens, 3u);
  EXPECT_EQ(chunk.num_layers, 2u);
  // Element (h=1, t=0, d=3) is row 2 of head 1.
  EXPECT_EQ(chunk.layers[1].keys[(1 * 3 + 0) * 4 + 3], layers[1].key[(1 * 6 + 2) * 4 + 3]);
  // Every row is the token's row as read one by one, laid out [head][token][dim].
  for (std::size_t l = 0; l < 2; ++l) {
    for (std::uint64_t t = 0; t < 3; ++t) {
      const auto& g = mapping.layer_dims[l];
      const auto key = must(read_token_row(layers[l].key, layers[l].key_shape, g, 2 + t));
      const auto value = must(read_token_row(layers[l].value, layers[l].value_shape, g, 2 + t));
      for (std::uint64_t h = 0; h < g.kv_heads; ++h) {
        for (std::uint64_t d = 0; d < g.head_dim; ++d) {
          ASSERT_EQ(chunk.layers[l].keys[(h * 3 + t) * g.head_dim + d], key[h * g.head_dim + d]);
          ASSERT_EQ(chunk.layers[l].values[(h * 3 + t) * g.head_dim + d], value[h * g.head_dim + d]);
        }
      }
    }
  }
  // Tokens 4 to 6 would be needed, but the tensors hold 6 positions (0 to 5).
  EXPECT_EQ(error_text(gather_chunk_payload(layers, mapping, 4, 3)), "KV tensor sequence axis not found");

  // The same KV laid out [1, tokens, heads, dim] (rows not packed per head) gives the same chunk.
  KvIoMapping seq_major = mapping;
  auto transposed = layers;
  // Moves element (h, t, d) from [head][token][dim] to [token][head][dim], for example h=1, t=2,
  // d=3 from (1·6+2)·4+3 = 35 to (2·2+1)·4+3 = 23.
  const auto to_seq_major = [](const std::vector<float>& from, std::vector<float>& to) {
    for (std::size_t h = 0; h < 2; ++h)
      for (std::size_t t = 0; t < 6; ++t)
        for (std::size_t d = 0; d < 4; ++d) to[(t * 2 + h) * 4 + d] = from[(h * 6 + t) * 4 + d];
  };
  for (std::size_t l = 0; l < 2; ++l) {
    // The sequence-first axes let the gather find the token axis at index 1 of the transposed
    // shape [1, 6, 2, 4].
    seq_major.layer_dims[l].axes = KvAxes{2, 1, 3, 4};
    to_seq_major(layers[l].key, transposed[l].key);
    to_seq_major(layers[l].value, transposed[l].value);
    transposed[l].key_shape = transposed[l].value_shape = {1, 6, 2, 4};
  }
  auto strided = must(gather_chunk_payload(transposed, seq_major, 2, 3));
  for (std::size_t l = 0; l < 2; ++l) {
    EXPECT_EQ(strided.layers[l].keys, chunk.layers[l].keys);
    EXPECT_EQ(strided.layers[l].values, chunk.layers[l].values);
  }
}

TEST(KvTransfer, FetchedChunksBecomePastInputs) {
  auto session = testing::open_session("standard");
  const auto mapping = *must(map_present_to_past(*session, 16, kv::KvStorageDtype::F32));
  // Each payload layer holds keys filled with `fill` and values filled with −fill, sized 2 heads ×
  // tokens × 16.
  auto payload = [&](std::uint64_t tokens, float fill, std::size_t layers) {
    kv::KvPayload p;
    p.num_tokens = tokens;
    p.num_layers = layers;
    p.num_kv_heads = 2;
    p.head_dim = 16;
    for (std::size_t i = 0; i < layers; ++i) {
      p.layers.push_back({std::vector<float>(2 * tokens * 16, fill), std::vector<float>(2 * tokens * 16, -fill)});
    }
    return p;
  };
  const auto first = payload(256, 1.0f, 2);
  const auto second = payload(100, 2.0f, 2);
  // Each chunk carries its first position: 256 tokens at 0 and 100 at 256 together cover positions
  // 0 to 355.
  const std::vector<ImportChunk> chunks = {{first, 0}, {second, 256}};
  // Two layers give four past inputs, key then value per layer, each [1, 2, 356, 16].
  auto past = must(past_inputs_from_payload(*session, mapping, chunks, 356));
  ASSERT_EQ(past.size(), 4u);
  EXPECT_EQ(past[0].first, "past_key_values.0.key");
  EXPECT_EQ(std::vector<std::int64_t>(past[0].second.shape().begin(), past[0].second.shape().end()),
            (std::vector<std::int64_t>{1, 2, 356, 16}));
  auto values = must(past[3].second.to_f32_vec());
  // past[3] is layer 1's value. Position 300 lies in the second chunk (fill 2, so −2), and
  // position 10 lies in the first (−1).
  EXPECT_EQ(values[(1 * 356 + 300) * 16 + 5], -2.0f);
  EXPECT_EQ(values[(1 * 356 + 10) * 16 + 5], -1.0f);

  const auto short_payload = payload(100, 2.0f, 1);
  const std::vector<ImportChunk> missing = {{first, 0}, {short_payload, 256}};
  // The second chunk has one layer where the mapping needs two.
  EXPECT_EQ(error_text(past_inputs_from_payload(*session, mapping, missing, 356)), "fetched payload missing a layer");
  const std::vector<ImportChunk> overrun = {{second, 300}};
  // 100 tokens starting at 300 would reach position 399, beyond the 356 requested.
  EXPECT_FALSE(past_inputs_from_payload(*session, mapping, overrun, 356).has_value());
}

}  // namespace
}  // namespace corvane::engine::kv_bridge

// KV naming rules, cached-KV slicing and joining, and the mapping of failed runs.

#include <gtest/gtest.h>

#include <numeric>

#include "common/allocation_count.h"
#include "decode_test_util.h"
#include "engine/decode/kv_tensors.h"
#include "engine/decode/runner.h"
#include "engine/kv_bridge/kv_mapping.h"

namespace corvane::engine::decode {
namespace {

using ort::Tensor;
using testing::error_text;
using testing::must;

// Builds a synthetic graph of one input_ids input, one logits output and a past/present pair for
// each layer and part, then counts the heap allocations made while building the runner and the KV
// mapping over it; each count must stay under 20 per port, a bound that grows only linearly with
// the graph.
TEST(KvNames, PairingAGraphOfManyLayersTakesWorkInProportionToIt) {
  // 2,000 layers: 4,000 past inputs and as many present outputs. Each present name used to be
  // paired by normalising every past name again (and ports found by scanning every port), some
  // sixteen million allocations; indexed once, the runner and the KV mapping take a few per port.
  constexpr int kLayers = 2000;
  // Past and present names differ only in their prefix, so both normalise to the same
  // "<layer>.<part>" key; shapes leave batch and sequence open (-1) and fix 2 heads of 16 values.
  constexpr auto F32 = ort::TensorElementType::Float32;
  std::vector<ort::SessionIoInfo> inputs{testing::io("input_ids", ort::TensorElementType::Int64, {-1, -1})};
  std::vector<ort::SessionIoInfo> outputs{testing::io("logits", F32, {-1, -1, 32})};
  for (int layer = 0; layer < kLayers; ++layer) {
    for (const char* part : {"key", "value"}) {
      inputs.push_back(testing::io(fmt::format("past_key_values.{}.{}", layer, part), F32, {-1, 2, -1, 16}));
      outputs.push_back(testing::io(fmt::format("present.{}.{}", layer, part), F32, {-1, 2, -1, 16}));
    }
  }
  // 4,001 inputs and 4,001 outputs make 8,002 ports, so each count must stay below 160,040.
  const std::uint64_t ports = inputs.size() + outputs.size();
  std::optional<DecodeSessionRunner> runner;
  // The runner is built inside the counted lambda so only its construction is measured; the
  // optional keeps it alive for the checks that follow.
  const auto runner_allocations = test_support::count_allocations(
      [&] { runner.emplace(must(DecodeSessionRunner::create(inputs, outputs, std::nullopt, std::nullopt, 0))); });
  // Checking the very last pair shows every layer was indexed, not only the first ones.
  EXPECT_EQ(runner->present_to_past.at("present.1999.value"), "past_key_values.1999.value");
  // One sequence axis per past input: 2 parts for each of 2,000 layers gives 4,000.
  EXPECT_EQ(runner->kv_seq_axes.size(), 2u * kLayers);
  EXPECT_LT(runner_allocations, 20 * ports);

  std::optional<kv_bridge::KvIoMapping> mapping;
  const auto mapping_allocations = test_support::count_allocations(
      [&] { mapping = must(kv_bridge::map_present_to_past(inputs, outputs, 4, kv::KvStorageDtype::F32)); });
  ASSERT_TRUE(mapping);
  // input_ids and logits pair with nothing, so the layer count is exactly kLayers.
  EXPECT_EQ(mapping->num_layers, static_cast<std::uint64_t>(kLayers));
  EXPECT_EQ(mapping->layers.back().past_value, "past_key_values.1999.value");
  EXPECT_LT(mapping_allocations, 20 * ports);
}

// Role checks ignore case, as PAST and Present show, and "present_scores" is not a present role
// though it begins with "present". Normalisation strips a known prefix and lowercases the rest; a
// known prefix with nothing after it gives an empty string, while a name with no known prefix, or
// an empty name, gives no value.
TEST(KvNames, RolesNormalisationAndPairing) {
  EXPECT_TRUE(past_kv_role("past_key_values.0.key"));
  EXPECT_TRUE(past_kv_role("model.PAST.value_cache"));
  EXPECT_FALSE(past_kv_role("present.0.key"));
  EXPECT_TRUE(present_kv_role("Present.3.Value"));
  EXPECT_FALSE(present_kv_role("present_scores"));

  EXPECT_EQ(normalize_kv_name("PAST_KEY_VALUES.0.KEY"), "0.key");
  EXPECT_EQ(normalize_kv_name("present.0.key"), "0.key");
  EXPECT_EQ(normalize_kv_name("Present_Key_Values.0.Key"), "0.key");
  EXPECT_EQ(normalize_kv_name("past."), "");
  EXPECT_EQ(normalize_kv_name("cache_k_3"), std::nullopt);
  EXPECT_EQ(normalize_kv_name(""), std::nullopt);

  // find_kv_name returns the entry of past whose normalised name equals that of the query, or
  // null: "present.3.value" and "past_key_values.3.value" both normalise to "3.value", while
  // "present.4.key" gives "4.key", which no entry has.
  const std::vector<std::string> past = {"cache_k_3", "past_key_values.3.key", "past_key_values.3.value"};
  const std::string* value = find_kv_name("present.3.value", past);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, "past_key_values.3.value");
  EXPECT_EQ(find_kv_name("cache_k_3", past), nullptr);  // no known prefix: never pairs
  EXPECT_EQ(find_kv_name("present.4.key", past), nullptr);
}

// Graph port lists in errors: whole when short, bounded pieces for a graph of millions of inputs.
TEST(KvNames, PortListsInErrorsAreBounded) {
  // Short lists print whole, each name in double quotes, separated by ", " inside brackets; an
  // empty list prints as [].
  EXPECT_EQ(format_names(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(format_names(std::vector<std::string>{}), "[]");
  // Two million names, the second a million bytes long: the text stays under 3,000 bytes, keeps
  // the first name whole, cuts the long one with a note of its omitted bytes and ends with a count
  // of the names left out.
  std::vector<std::string> many(2'000'000, "input");
  many[1] = std::string(1'000'000, 'x');
  const std::string text = format_names(many);
  EXPECT_LT(text.size(), 3000u);
  EXPECT_TRUE(text.starts_with(R"(["input", "xxx)"));
  EXPECT_NE(text.find(R"x(more bytes)", ")x"), std::string::npos) << text.substr(0, 300);
  EXPECT_TRUE(text.ends_with(" more]")) << text.substr(text.size() - 40);
}

// Fills a float tensor of the given shape with 0, 1, 2, ... in storage order, so a copied element
// can be checked against the flat index it came from; a zero in the shape gives an empty tensor.
Tensor f32_iota(std::vector<std::int64_t> shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  std::vector<float> data(n);
  std::iota(data.begin(), data.end(), 0.0f);
  return must(Tensor::from_f32(std::move(data), std::move(shape)));
}

// Slicing axis 2 of [1, 8, 10, 4] from 4 for 6 positions gives [1, 8, 6, 4]; head 3, position 2,
// element 1 sits at flat index (3*6+2)*4+1 = 81 and must hold 145, its source index (3*10+6)*4+1.
TEST(KvTensors, SliceKeepsTheRequestedPositionsOfEveryOuterBlock) {
  const Tensor t = f32_iota({1, 8, 10, 4});
  Tensor s = must(slice_kv_tensor(t, 2, 4, 6));
  EXPECT_EQ(std::vector<std::int64_t>(s.shape().begin(), s.shape().end()), (std::vector<std::int64_t>{1, 8, 6, 4}));
  auto data = must(s.to_f32_vec());
  // Head 3, slice position 2 = source position 6.
  EXPECT_EQ(data[(3 * 6 + 2) * 4 + 1], static_cast<float>((3 * 10 + 6) * 4 + 1));

  // 4 plus 7 reaches 11, past the axis length 10; axis 4 does not exist in a rank-4 tensor; a
  // length of 0 is not an error and yields a tensor with no elements.
  EXPECT_EQ(error_text(slice_kv_tensor(t, 2, 4, 7)), "KV slice [4..11) exceeds axis length 10");
  EXPECT_EQ(error_text(slice_kv_tensor(t, 4, 0, 1)), "KV slice axis is out of bounds");
  Tensor empty = must(slice_kv_tensor(t, 2, 3, 0));
  EXPECT_EQ(empty.shape()[2], 0);
  EXPECT_EQ(empty.element_count(), 0u);

  // Half-precision data is sliced as raw bits: of rows {1,2}, {3,4}, {5,6} on axis 1, positions 1
  // and 2 leave {3,4,5,6}; Int64 tensors are refused.
  Tensor half = must(Tensor::from_f16_bits(std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6}, {1, 3, 2}));
  auto cut = must(must(slice_kv_tensor(half, 1, 1, 2)).to_f16_bits());
  EXPECT_EQ(cut, (std::vector<std::uint16_t>{3, 4, 5, 6}));
  Tensor ints = must(Tensor::from_i64({1, 2}, {1, 2}));
  EXPECT_EQ(error_text(slice_kv_tensor(ints, 1, 0, 1)), "cannot slice cached KV tensor with dtype Int64");
}

TEST(KvTensors, ConcatJoinsBlockByBlockAndChecksShapes) {
  // Two heads: [h0: a0 a1][h1: b0 b1] + [h0: c][h1: d] -> [h0: a0 a1 c][h1: b0 b1 d].
  EXPECT_EQ(concat_half_tensors(std::vector<std::uint16_t>{1, 2, 3, 4}, std::vector<std::uint16_t>{5, 6},
                                std::vector<std::int64_t>{2, 2}, std::vector<std::int64_t>{2, 1}, 1),
            (std::vector<std::uint16_t>{1, 2, 5, 3, 4, 6}));
  // The same data as 4-D tensors joined on axis 2 keeps the same order; a mismatch on any other
  // axis, here 2 heads against 3, is refused, as is a dtype difference even when the shapes agree.
  Tensor a = must(Tensor::from_f32({1, 2, 3, 4}, {1, 2, 2, 1}));
  Tensor b = must(Tensor::from_f32({5, 6}, {1, 2, 1, 1}));
  Tensor joined = must(concat_kv_tensors(a, b, 2));
  EXPECT_EQ(must(joined.to_f32_vec()), (std::vector<float>{1, 2, 5, 3, 4, 6}));
  Tensor other = must(Tensor::from_f32({5, 6, 7}, {1, 3, 1, 1}));
  EXPECT_EQ(error_text(concat_kv_tensors(a, other, 2)), "cannot concatenate KV tensors: mismatched shape on axis 1");
  Tensor half = must(Tensor::from_f16_bits({1, 2}, {1, 2, 1, 1}));
  EXPECT_EQ(error_text(concat_kv_tensors(a, half, 2)), "cannot concatenate KV tensors of differing dtype");
}

// A clone has its own storage, a different data pointer, with equal contents; Uint8 tensors are
// refused.
TEST(KvTensors, CloneCopiesSupportedTypesOnly) {
  Tensor t = must(Tensor::from_i64({7, 8, 9}, {3}));
  Tensor c = must(clone_cached_tensor(t));
  EXPECT_NE(must(c.data_ptr()), must(t.data_ptr()));
  EXPECT_EQ(must(c.to_i64_vec()), (std::vector<std::int64_t>{7, 8, 9}));
  Tensor bytes = must(Tensor::allocate_cpu({2}, ort::TensorElementType::Uint8));
  EXPECT_EQ(error_text(clone_cached_tensor(bytes)), "unsupported cached ORT value dtype: Uint8");
}

// A Gather index error becomes a context-length error that names both settings bounding the
// context and ends with the original ORT text; any other run error keeps its text behind a generic
// "ORT session run failed" prefix.
TEST(KvTensors, ContextOverflowIsRecognisedFromGatherIndexErrors) {
  const auto gather =
      ort::OrtError::runtime(2, "Non-zero status code returned while running Gather node. indices element out of data bounds, idx=4096");
  const std::string mapped = map_run_error(gather).to_string();
  EXPECT_TRUE(mapped.starts_with("model context length exceeded during ORT decode; configure inference metadata "
                                 "`model.max_sequence_length` or GenerateOptions::max_context"))
      << mapped;
  EXPECT_TRUE(mapped.ends_with(gather.to_string()));
  const auto other = ort::OrtError::runtime(1, "shape mismatch");
  EXPECT_EQ(map_run_error(other).to_string(), "ORT session run failed: ORT error: shape mismatch (code: 1)");

  // Detection needs the word gather, in any case; an index message without it is not a context
  // overflow, and remap_context_overflow returns such errors unchanged.
  EXPECT_TRUE(is_context_overflow_message("GATHER: idx=300 is out of range"));
  EXPECT_FALSE(is_context_overflow_message("idx=300 out of range"));
  EXPECT_EQ(remap_context_overflow(EngineError("plain")).to_string(), "plain");
  EXPECT_TRUE(remap_context_overflow(EngineError("Gather indices element out of data bounds"))
                  .to_string()
                  .starts_with("model context length exceeded"));

  // last_row takes the final row whatever its length relative to earlier rows; an empty list is an
  // error.
  EXPECT_EQ(error_text(last_row({})), "logits tensor did not contain any sequence rows");
  EXPECT_EQ(must(last_row({{1.0f}, {2.0f, 3.0f}})), (std::vector<float>{2.0f, 3.0f}));
}

}  // namespace
}  // namespace corvane::engine::decode

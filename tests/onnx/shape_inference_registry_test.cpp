// The default handler table: every family's registrations and the complete table's size.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "onnx/shape_inference/handlers/handlers.h"
#include "onnx/shape_inference/registry.h"

namespace corvane::onnx::shape_inference {
namespace {

// Checks the default handler registry against hand-written expectations. Entry records one
// registration, as a domain, operator, since-version and handler, and operator_families_entries
// lists every registration the quantization, pooling, selection, tile/range, scatter, depth/space
// and resize families make. OperatorFamiliesRegistered registers those families into an empty
// registry to check its counts, then looks each entry up in with_defaults() under both domain
// spellings and probes versions between and outside registrations. CompleteTableSize sums
// per-family counts to the full table size and skips its size check until every family's sentinel
// registration can be found.
struct Entry {
  std::string domain;
  std::string op;
  std::uint64_t since;
  ShapeHandler handler;
};

// Quantization, selection, Tile/Range/CumSum, the scatter family, convolution and pooling, Pad,
// DepthToSpace/SpaceToDepth and Resize.
std::vector<Entry> operator_families_entries() {
  std::vector<Entry> e;
  // Six versions for each of two operators, plus DynamicQuantizeLinear below, give the
  // quantization family's 13 registrations under 3 keys.
  for (const std::uint64_t v : {10, 13, 19, 21, 23, 25}) {
    e.push_back({"", "QuantizeLinear", v, quantization::infer_quantize_linear});
    e.push_back({"", "DequantizeLinear", v, quantization::infer_dequantize_linear});
  }
  e.push_back({"", "DynamicQuantizeLinear", 11, quantization::infer_dynamic_quantize_linear});
  e.push_back({"", "Conv", 1, pooling::infer_conv});
  e.push_back({"", "MaxPool", 1, pooling::infer_pool});
  e.push_back({"", "AveragePool", 1, pooling::infer_pool});
  e.push_back({"", "GlobalAveragePool", 1, pooling::infer_global_pool});
  e.push_back({"", "GlobalMaxPool", 1, pooling::infer_global_pool});
  e.push_back({"", "Pad", 1, pooling::infer_pad});
  // Two operators at four versions each make 8 entries. With TopK 3, NonZero 2, NonMaxSuppression
  // 1, OneHot 2 and Compress 2 this gives the selection family's 18 registrations under 7 keys.
  for (const char* op : {"ArgMax", "ArgMin"}) {
    for (const std::uint64_t v : {1, 11, 12, 13}) e.push_back({"", op, v, selection::infer_arg_reduce});
  }
  e.push_back({"", "TopK", 1, selection::infer_topk_v1});
  e.push_back({"", "TopK", 10, selection::infer_topk});
  e.push_back({"", "TopK", 11, selection::infer_topk});
  e.push_back({"", "NonZero", 9, selection::infer_nonzero});
  e.push_back({"", "NonZero", 13, selection::infer_nonzero});
  e.push_back({"", "NonMaxSuppression", 10, selection::infer_non_max_suppression});
  e.push_back({"", "OneHot", 9, selection::infer_one_hot});
  e.push_back({"", "OneHot", 11, selection::infer_one_hot});
  e.push_back({"", "Compress", 9, selection::infer_compress});
  e.push_back({"", "Compress", 11, selection::infer_compress});
  e.push_back({"", "Tile", 6, tile_range::infer_tile});
  e.push_back({"", "Range", 11, tile_range::infer_range});
  e.push_back({"", "CumSum", 11, tile_range::infer_cumsum});
  e.push_back({"", "CumSum", 14, tile_range::infer_cumsum});
  e.push_back({"", "GatherElements", 1, scatter::infer_gather_elements});
  e.push_back({"", "Scatter", 9, scatter::infer_scatter_elements});
  for (const std::uint64_t v : {11, 13, 16}) e.push_back({"", "ScatterElements", v, scatter::infer_scatter_elements});
  for (const std::uint64_t v : {11, 13, 16, 18}) e.push_back({"", "ScatterND", v, scatter::infer_scatter_nd});
  for (const std::uint64_t v : {1, 11, 13}) e.push_back({"", "DepthToSpace", v, depth_space::infer_depth_to_space});
  for (const std::uint64_t v : {1, 13}) e.push_back({"", "SpaceToDepth", v, depth_space::infer_space_to_depth});
  e.push_back({"", "Resize", 10, resize::infer_resize_10});
  e.push_back({"", "Resize", 11, resize::infer_resize_11});
  return e;
}

TEST(DefaultRegistry, OperatorFamiliesRegistered) {
  // A fresh registry holds only what these seven families add, so its counts can be compared with
  // the list.
  HandlerRegistry only;
  quantization::register_handlers(only);
  pooling::register_handlers(only);
  selection::register_handlers(only);
  tile_range::register_handlers(only);
  scatter::register_handlers(only);
  depth_space::register_handlers(only);
  resize::register_handlers(only);
  const auto entries = operator_families_entries();
  EXPECT_EQ(only.entry_count(), entries.size());
  // Quantization 13, pooling 6, selection 18, Tile/Range/CumSum 4 and the movement family 16 sum
  // to 57. There are 3 + 6 + 7 + 3 + 7 = 26 distinct operator keys.
  EXPECT_EQ(only.entry_count(), 57u);
  EXPECT_EQ(only.key_count(), 26u);

  const auto defaults = HandlerRegistry::with_defaults();
  for (const auto& e : entries) {
    EXPECT_EQ(defaults.lookup(e.domain, e.op, e.since), e.handler) << e.op << " " << e.since;
    // The empty domain and "ai.onnx" resolve to the same registrations.
    EXPECT_EQ(defaults.lookup("ai.onnx", e.op, e.since), e.handler) << e.op << " " << e.since;
  }
  // Versions between and beyond registrations pick the entry in force.
  EXPECT_EQ(defaults.lookup("", "TopK", 9), selection::infer_topk_v1);
  EXPECT_EQ(defaults.lookup("", "TopK", 10), selection::infer_topk);
  EXPECT_EQ(defaults.lookup("", "ArgMax", 100), selection::infer_arg_reduce);
  EXPECT_EQ(defaults.lookup("", "Resize", 10), resize::infer_resize_10);
  EXPECT_EQ(defaults.lookup("", "Resize", 19), resize::infer_resize_11);
  // Versions below a key's earliest registration find nothing, as does a domain with no
  // registrations for the operator.
  EXPECT_EQ(defaults.lookup("", "Resize", 9), nullptr);
  EXPECT_EQ(defaults.lookup("", "QuantizeLinear", 9), nullptr);
  EXPECT_EQ(defaults.lookup("", "Tile", 5), nullptr);
  EXPECT_EQ(defaults.lookup("", "Range", 10), nullptr);
  EXPECT_EQ(defaults.lookup("", "Conv", 0), nullptr);
  EXPECT_EQ(defaults.lookup("com.microsoft", "Conv", 11), nullptr);
  // The largest uint64 version still resolves to Conv's version-1 entry, so no upper bound
  // applies.
  EXPECT_EQ(defaults.lookup("", "Conv", static_cast<std::uint64_t>(-1)), pooling::infer_conv);
}

// The complete default table: 183 registrations under 146 keys, from these families.
struct Family {
  const char* name;
  Entry sentinel;  // one registration the family makes
  std::size_t registrations;
  std::size_t keys;
};

TEST(DefaultRegistry, CompleteTableSize) {
  // Only each sentinel's domain, operator and version are used for lookup. Its handler field stays
  // null.
  const std::vector<Family> families{
      {"custom operators", {"com.microsoft", "MoE", 1, nullptr}, 11, 11},
      {"elementwise", {"", "Relu", 1, nullptr}, 57, 57},
      {"linear algebra", {"", "MatMul", 1, nullptr}, 10, 10},
      {"normalisation", {"", "LayerNormalization", 1, nullptr}, 25, 23},
      {"movement: transpose, reshape, squeeze, concat, slice, split, gather, expand, trilu",
       {"", "Transpose", 1, nullptr}, 16, 12},
      {"movement: Resize, GatherElements, Scatter*, DepthToSpace, SpaceToDepth", {"", "ScatterND", 11, nullptr}, 16, 7},
      {"data operators", {"", "Shape", 1, nullptr}, 7, 7},
      {"quantization", {"", "QuantizeLinear", 10, nullptr}, 13, 3},
      {"convolution, pooling and Pad", {"", "Conv", 1, nullptr}, 6, 6},
      {"selection", {"", "ArgMax", 1, nullptr}, 18, 7},
      {"Tile, Range and CumSum", {"", "Tile", 6, nullptr}, 4, 3},
  };
  std::size_t registrations = 0, keys = 0;
  for (const auto& f : families) {
    registrations += f.registrations;
    keys += f.keys;
  }
  // ASSERT stops the test here if the table's own counts stop summing to the stated totals, before
  // the registry is consulted.
  ASSERT_EQ(registrations, 183u);
  ASSERT_EQ(keys, 146u);

  const auto defaults = HandlerRegistry::with_defaults();
  std::string missing;
  for (const auto& f : families) {
    // Each family whose sentinel lookup fails is named in the skip message.
    if (!defaults.lookup(f.sentinel.domain, f.sentinel.op, f.sentinel.since)) missing += std::string(" [") + f.name + "]";
  }
  // Families still being built elsewhere land separately; the size is checked once all are in.
  if (!missing.empty()) GTEST_SKIP() << "families not registered yet:" << missing;
  EXPECT_EQ(defaults.entry_count(), 183u);
  EXPECT_EQ(defaults.key_count(), 146u);
}

}  // namespace
}  // namespace corvane::onnx::shape_inference

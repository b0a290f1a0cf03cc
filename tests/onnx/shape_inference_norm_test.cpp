// Normalization, GroupQueryAttention and Reduce shape handlers.

#include <gtest/gtest.h>

#include "handler_run.h"

namespace corvane::onnx::shape_inference {
namespace {

using namespace testing;
using namespace norm;

// Checks the normalization, GroupQueryAttention and Reduce shape handlers by running each one on
// symbolic input facts and comparing the inferred dims, element types and error strings. Inputs
// come from the helpers (f32, typed, cs, s, c, ints, absent). An options struct sets the output
// count and any node slots left empty. Bad axes come back as op-prefixed error strings. Unusable
// attributes or ranks give no type, while the error stays "ok".
TEST(Norm, LayerNormalization) {
  const auto x = f32(cs({2, 3, 4}));
  struct Case {
    std::optional<ir::Attribute> axis;
    std::vector<DimExpr> stats;
  };
  // Stats dims keep the dims before the normalized axis and set the rest to 1. With no attribute
  // the axis is -1, giving {2,3,1}. Axis 1 gives {2,1,1}. Axis -3 normalizes to 0 and gives
  // {1,1,1}. A float axis has the wrong type and acts like the default.
  for (const auto& [axis, stats] : std::vector<Case>{{std::nullopt, cs({2, 3, 1})},
                                                    {std::int64_t{1}, cs({2, 1, 1})},
                                                    {std::int64_t{-3}, cs({1, 1, 1})},
                                                    {2.0f, cs({2, 3, 1})}}) {
    Attrs attrs;
    if (axis) attrs.emplace_back("axis", *axis);
    // outputs = 3 asks for the two statistics outputs beyond Y, and Y keeps x's full type.
    const auto r = run(infer_layer_norm, "LayerNormalization", {x}, attrs, {.outputs = 3});
    EXPECT_EQ(r.type(), x.type);
    EXPECT_EQ(r.dims(1), stats);
    EXPECT_EQ(r.dims(2), stats);
  }
  // Axes outside the rank are rejected rather than clamped.
  EXPECT_EQ(run(infer_layer_norm, "LayerNormalization", {x}, {{"axis", std::int64_t{7}}}, {.outputs = 3}).error(),
            "op `LayerNormalization`: axis 7 is out of range for rank 3");
  // SimplifiedLayerNormalization uses the same handler and the same axis range check.
  EXPECT_EQ(run(infer_layer_norm, "SimplifiedLayerNormalization", {x}, {{"axis", std::int64_t{-7}}}).error(),
            "op `SimplifiedLayerNormalization`: axis -7 is out of range for rank 3");
  // With no options the handler fills exactly one output.
  const auto single = run(infer_layer_norm, "LayerNormalization", {x});
  EXPECT_EQ(single.outputs->size(), 1u);
  // On a rank-0 input the statistics output is rank 0 as well.
  EXPECT_EQ(run(infer_layer_norm, "LayerNormalization", {f32({})}, {}, {.outputs = 2}).dims(1), std::vector<DimExpr>{});
  EXPECT_FALSE(run(infer_layer_norm, "LayerNormalization", {absent()}).type());

  const auto h = typed(DataType::Float16, {s(1), s(2), c(768)});
  // With four outputs, outputs 0 and 3 copy the input type. Outputs 1 and 2 reduce only the last
  // axis to 1 and keep Float16.
  const auto skip = run(infer_skip_layer_norm, "SkipLayerNormalization", {h, h}, {}, {.outputs = 4});
  EXPECT_EQ(skip.type(0), h.type);
  EXPECT_EQ(skip.type(3), h.type);
  EXPECT_EQ(skip.type(1), (InferredType{{s(1), s(2), c(1)}, DataType::Float16}));
  EXPECT_EQ(skip.type(2), skip.type(1));

  // The output takes its dims from input 0 but its element type from input 1, here Float16 over a
  // Float32 input.
  EXPECT_EQ(run(infer_rms_norm, "RMSNormalization", {f32({s(1), s(2), c(4096)}), typed(DataType::Float16, cs({4096}))}).type(),
            (InferredType{{s(1), s(2), c(4096)}, DataType::Float16}));
  EXPECT_FALSE(run(infer_rms_norm, "RMSNormalization", {f32({s(1), c(4096)}), absent()}).type());
}

TEST(Norm, GroupQueryAttention) {
  const auto b = s(1), sq = s(2);
  const Attrs heads{{"num_heads", std::int64_t{32}}, {"kv_num_heads", std::int64_t{8}}};
  const auto gqa = [](std::vector<ValueFacts> in, Attrs attrs, Options o = {.outputs = 3}) {
    return run(infer_group_query_attention, "GroupQueryAttention", std::move(in), std::move(attrs), o);
  };
  // For packed QKV, the head size is 6144 / (32 + 2*8) = 128, so the output hidden size is 32*128
  // = 4096. The present caches are [b, 8, len, 128]. empty_slots marks key and value as left out
  // of the node.
  const auto packed = gqa({f32({b, sq, c(6144)}), absent(), absent()}, heads, {.outputs = 3, .empty_slots = {1, 2}});
  EXPECT_EQ(packed.dims(), (std::vector<DimExpr>{b, sq, c(4096)}));
  ASSERT_TRUE(packed.type(1));
  EXPECT_EQ(packed.dims(1)->at(3), c(128));
  EXPECT_EQ(packed.dims(1)->at(1), c(8));
  // With no total sequence length, the cache length is a new symbol.
  EXPECT_TRUE(fresh(packed.dims(1)->at(2)));
  EXPECT_EQ(packed.type(2), packed.type(1));  // one length symbol for both caches

  // 4000 is not divisible by 48, so both the output hidden size and the head size stay unknown.
  const auto uneven = gqa({f32({b, sq, c(4000)})}, heads);
  EXPECT_TRUE(uneven.dims()->at(2).is_unknown());
  EXPECT_TRUE(uneven.dims(1)->at(3).is_unknown());

  // With separate key and value inputs, the head size comes from the query alone: 4096 / 32 = 128.
  const auto separate = gqa({f32({b, sq, c(4096)}), f32({b, sq, c(1024)}), f32({b, sq, c(1024)})}, heads);
  EXPECT_EQ(separate.dims(), (std::vector<DimExpr>{b, sq, c(4096)}));
  EXPECT_EQ(separate.dims(1)->at(3), c(128));

  // The seventh input is a scalar total_sequence_length with the known value 164, and it becomes
  // the cache length in both present outputs.
  const auto with_total = gqa({f32({b, sq, c(4096)}), f32({b, sq, c(1024)}), f32({b, sq, c(1024)}),
                               f32({b, c(8), c(100), c(128)}), f32({b, c(8), c(100), c(128)}), typed(DataType::Int32, {b}),
                               with_data(typed(DataType::Int32, {}), scalar(c(164)))},
                              heads);
  EXPECT_EQ(with_total.dims(1), (std::vector<DimExpr>{b, c(8), c(164), c(128)}));
  EXPECT_EQ(with_total.dims(2), with_total.dims(1));

  // Unusable attributes or ranks: nothing, and no error.
  for (const Attrs& attrs : {Attrs{{"num_heads", std::int64_t{0}}, {"kv_num_heads", std::int64_t{8}}},
                             Attrs{{"num_heads", std::int64_t{32}}}}) {
    const auto r = gqa({f32({b, sq, c(4096)})}, attrs);
    EXPECT_EQ(r.error(), "ok");
    EXPECT_FALSE(r.type());
  }
  EXPECT_FALSE(gqa({f32({b, c(32), sq, c(128)})}, heads).type());
  // Head counts whose packed sum overflows leave the head size unknown instead of wrapping.
  const auto huge = gqa({f32({b, sq, c(6144)})}, {{"num_heads", std::int64_t{1} << 62}, {"kv_num_heads", std::int64_t{1} << 62}});
  ASSERT_TRUE(huge.type(1));
  EXPECT_TRUE(huge.dims(1)->at(3).is_unknown());
}

TEST(Norm, Reduce) {
  const auto x = f32(cs({2, 3, 4}));
  struct Case {
    Attrs attrs;
    std::vector<ValueFacts> extra;
    std::optional<std::vector<DimExpr>> expected;
  };
  const auto no = std::int64_t{0};
  const auto yes = std::int64_t{1};
  // Axes come from a second input or the axes attribute, and keepdims defaults to 1. The repeated
  // axis {1,1} reduces once. An Int64 axes input with no known data gives no dims. With no axes,
  // every axis is reduced. noop_with_empty_axes returns x unchanged only when an empty axes tensor
  // is given. A missing axes input still reduces everything.
  for (const auto& [attrs, extra, expected] : std::vector<Case>{
           {{}, {ints({1})}, cs({2, 1, 4})},
           {{{"keepdims", no}}, {ints({1})}, cs({2, 4})},
           {{}, {ints({-1})}, cs({2, 3, 1})},
           {{}, {ints({1, 1})}, cs({2, 1, 4})},
           {{{"axes", std::vector<std::int64_t>{0, 2}}}, {}, cs({1, 3, 1})},
           {{}, {typed(DataType::Int64, cs({1}))}, std::nullopt},
           {{}, {}, cs({1, 1, 1})},
           {{{"keepdims", no}, {"noop_with_empty_axes", yes}}, {}, std::vector<DimExpr>{}},
           {{{"noop_with_empty_axes", yes}}, {ints(std::vector<DimExpr>{})}, cs({2, 3, 4})},
           {{{"noop_with_empty_axes", no}}, {ints(std::vector<DimExpr>{})}, cs({1, 1, 1})},
       }) {
    // x is always input 0, and the case's extra value is appended as the axes input.
    std::vector<ValueFacts> in{x};
    in.insert(in.end(), extra.begin(), extra.end());
    EXPECT_EQ(run(infer_reduce, "ReduceSum", in, attrs).dims(), expected);
  }
  EXPECT_EQ(run(infer_reduce, "ReduceSum", {x, ints({5})}).error(), "op `ReduceSum`: axis 5 is out of range for rank 3");
  EXPECT_EQ(run(infer_reduce, "ReduceMax", {x}, {{"axes", std::vector<std::int64_t>{-4}}}).error(),
            "op `ReduceMax`: axis -4 is out of range for rank 3");
  // Axis 0 is accepted on a rank-0 input, and the result stays rank 0.
  EXPECT_EQ(run(infer_reduce, "ReduceL2", {f32({}), ints({0})}).dims(), std::vector<DimExpr>{});
  EXPECT_EQ(run(infer_reduce, "ReduceL2", {f32({})}, {{"keepdims", no}}).dims(), std::vector<DimExpr>{});
}

}  // namespace
}  // namespace corvane::onnx::shape_inference

// Conv, MaxPool/AveragePool, the global pools and Pad shape handlers.

#include <limits>

#include "shape_handler_fixture.h"

namespace corvane::onnx::shape_inference::testing {
namespace {

// Checks the Conv, MaxPool, global pool and Pad shape handlers through the fixture's run,
// comparing inferred types, fresh symbols and error strings. The pool helper builds a Float32
// MaxPool node. The extent cases then trace the window formula on a single spatial axis. Results
// past 2^63 - 1 must be reported as errors instead of wrapping. Pad is checked with pads and axes
// inputs, with the pads attribute, and with symbolic values that turn dims into fresh symbols.
// kMax is the largest int64, and the overflow cases are built from it.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
using Ints = std::vector<std::int64_t>;

// Wraps x in a single Float32 input. An outputs value above 1 also asks for the indices output.
Run pool(std::vector<DimExpr> x, Attrs attrs, std::size_t outputs = 1) {
  return run(pooling::infer_pool, {"MaxPool", {typed(DataType::Float32, std::move(x))}, std::move(attrs), outputs});
}

TEST(Pooling, PoolExtents) {
  struct Case {
    std::int64_t extent;
    Attrs attrs;  // on one spatial axis
    std::int64_t expected;
  };
  // Worked cases. 32 with kernel 3, stride 2 and pads 1+1 gives (32+2-3)/2 + 1 = 16. Without pads
  // it gives (32-3)/2 + 1 = 15. ceil_mode rounds 29/2 up, giving 16. A kernel larger than the
  // extent gives 0 here, while Conv truncates. SAME modes give ceil(7/2) = 4. Dilation 2 makes
  // kernel 3 span 5, so (10-5) + 1 = 6.
  const std::vector<Case> cases{
      {32, {{"kernel_shape", Ints{3}}, {"strides", Ints{2}}, {"pads", Ints{1, 1}}}, 16},
      {32, {{"kernel_shape", Ints{3}}, {"strides", Ints{2}}}, 15},
      {32, {{"kernel_shape", Ints{3}}, {"strides", Ints{2}}, {"ceil_mode", std::int64_t{1}}}, 16},
      {5, {{"kernel_shape", Ints{2}}, {"strides", Ints{2}}, {"ceil_mode", std::int64_t{1}}}, 3},
      {5, {{"kernel_shape", Ints{1}}, {"strides", Ints{3}}, {"pads", Ints{0, 2}}, {"ceil_mode", std::int64_t{1}}}, 2},
      {5, {{"kernel_shape", Ints{1}}, {"strides", Ints{3}}, {"pads", Ints{0, 2}}}, 3},
      {2, {{"kernel_shape", Ints{5}}}, 0},
      {4, {{"kernel_shape", Ints{5}}, {"strides", Ints{2}}}, 0},
      {7, {{"kernel_shape", Ints{3}}, {"strides", Ints{2}}, {"auto_pad", std::string("SAME_UPPER")}}, 4},
      {7, {{"kernel_shape", Ints{3}}, {"strides", Ints{2}}, {"auto_pad", std::string("SAME_LOWER")}}, 4},
      {7, {{"kernel_shape", Ints{3}}, {"strides", Ints{2}}, {"auto_pad", std::string("VALID")}}, 3},
      // Explicit pads win over auto_pad; a lower-case mode is NOTSET.
      {7, {{"kernel_shape", Ints{3}}, {"strides", Ints{2}}, {"pads", Ints{0, 0}}, {"auto_pad", std::string("SAME_UPPER")}}, 3},
      {7, {{"kernel_shape", Ints{3}}, {"strides", Ints{2}}, {"auto_pad", std::string("same_upper")}}, 3},
      {10, {{"kernel_shape", Ints{3}}, {"dilations", Ints{2}}}, 6},
      {kMax, {{"kernel_shape", Ints{1}}}, kMax},
  };
  // Each extent sits on the one spatial axis of an [N=1, C=3, D] input.
  for (const auto& [extent, attrs, expected] : cases) {
    EXPECT_EQ(pool({c(1), c(3), c(extent)}, attrs).type(), (InferredType{cs({1, 3, expected}), DataType::Float32}))
        << extent << " -> " << expected;
  }
}

TEST(Pooling, PoolShapesAndErrors) {
  const Attrs k33{{"kernel_shape", Ints{3, 3}}, {"strides", Ints{2, 2}}, {"pads", Ints{1, 1, 1, 1}}};
  // The indices output is Int64 with the same dims as the values. The symbolic spatial dim becomes
  // one fresh symbol shared by both outputs.
  const auto two = pool({s(1), c(3), s(2), c(32)}, k33, 2);
  ASSERT_EQ(two.symbols.size(), 1u);
  EXPECT_EQ(two.type(0), (InferredType{{s(1), c(3), two.fresh(0), c(16)}, DataType::Float32}));
  EXPECT_EQ(two.type(1), (InferredType{{s(1), c(3), two.fresh(0), c(16)}, DataType::Int64}));
  // An empty kernel_shape on a rank-2 input means no spatial axes, so the shape passes through.
  EXPECT_EQ(pool({c(1), c(3)}, {{"kernel_shape", Ints{}}}).type(), (InferredType{cs({1, 3}), DataType::Float32}));

  struct Case {
    std::vector<DimExpr> x;
    Attrs attrs;
    std::string expected;
  };
  // Each message is checked in turn. A missing kernel_shape is reported before any rank check. The
  // effective kernel is 2*(kMax-1) + 1 = 18446744073709551613. The pad sum is kMax + 1. The padded
  // extent is 4 + kMax - 2 = kMax + 2. With a symbolic extent, pads summing to kMax pass, and so
  // does 3 + kMax - 3.
  const std::vector<Case> cases{
      {cs({1, 3}), {}, "op `MaxPool`: attribute `kernel_shape` is missing or has the wrong type"},
      {cs({1, 3, 4, 4}), {{"kernel_shape", 2.0f}}, "op `MaxPool`: attribute `kernel_shape` is missing or has the wrong type"},
      {cs({3}), {{"kernel_shape", Ints{}}}, "op `MaxPool`: input #0 has invalid rank 1 (expected [N, C, D1, …])"},
      {cs({1, 3, 4, 4}), {{"kernel_shape", Ints{2}}}, "op `MaxPool`: attribute kernel_shape has 1 values but spatial rank is 2"},
      {cs({1, 3, 4, 4}), {{"kernel_shape", Ints{2, 2}}, {"pads", Ints{1, 1}}}, "op `MaxPool`: attribute pads has 2 values but spatial rank is 4"},
      {cs({1, 3, 4}), {{"kernel_shape", Ints{0}}}, "op `MaxPool`: kernel_shape, strides, and dilations must be positive"},
      {cs({1, 3, 4}), {{"kernel_shape", Ints{2}}, {"strides", Ints{-1}}}, "op `MaxPool`: kernel_shape, strides, and dilations must be positive"},
      {cs({1, 3, 4}), {{"kernel_shape", Ints{kMax}}, {"dilations", Ints{2}}},
       "op `MaxPool`: effective kernel 18446744073709551613 exceeds isize::MAX"},
      {cs({1, 3, 4}), {{"kernel_shape", Ints{1}}, {"pads", Ints{kMax, 1}}}, "op `MaxPool`: padding extent 9223372036854775808 exceeds isize::MAX"},
      {cs({1, 3, 4}), {{"kernel_shape", Ints{1}}, {"pads", Ints{kMax - 2, 0}}},
       "op `MaxPool`: padded input extent 9223372036854775809 exceeds isize::MAX"},
      {{c(1), c(3), s(1)}, {{"kernel_shape", Ints{1}}, {"pads", Ints{kMax / 2, kMax / 2 + 1}}, {"ceil_mode", std::int64_t{1}}},
       "ok"},
      {cs({1, 3, 3}), {{"kernel_shape", Ints{1}}, {"pads", Ints{kMax / 2 - 1, kMax / 2 - 1}}}, "ok"},
      // A negative pad total passes the pad check.
      {cs({1, 3, 8}), {{"kernel_shape", Ints{2}}, {"pads", Ints{-1, -1}}}, "ok"},
  };
  for (const auto& [x, attrs, expected] : cases) EXPECT_EQ(pool(x, attrs).error(), expected) << expected;
  // The window arithmetic of a huge padded extent does not overflow; with ceil_mode the last
  // window would start in the end pad, so it is not counted.
  const Attrs huge{{"kernel_shape", Ints{1}}, {"pads", Ints{kMax / 2, kMax / 2}}};
  // 1 + 2*(kMax/2) = kMax padded, so kernel 1 and stride 1 give kMax windows. ceil_mode gives one
  // fewer.
  EXPECT_EQ(pool(cs({1, 3, 1}), huge).type()->dims, cs({1, 3, kMax}));
  auto huge_ceil = huge;
  huge_ceil.emplace_back("ceil_mode", std::int64_t{1});
  EXPECT_EQ(pool(cs({1, 3, 1}), huge_ceil).type()->dims, cs({1, 3, kMax - 1}));
  // Arguments follow the extent-case layout: extent, kernel, stride, dilation, begin pad, end pad,
  // ceil_mode, op name. The result is the 5-wide ceil case above.
  EXPECT_TRUE(pooling::pool_output_extent(5, 1, 3, 1, 0, 2, true, "MaxPool") == 2);
  // The helper returns __int128 and does no range check itself. Extent 0 with pads kMax each gives
  // 2*kMax.
  EXPECT_TRUE(pooling::pool_output_extent(0, 1, 1, 1, kMax, kMax, false, "MaxPool") == static_cast<__int128>(kMax) * 2);
}

TEST(Pooling, GlobalPools) {
  // The global pools set each spatial dim to 1. A rank-2 input has no spatial axes and is
  // unchanged.
  EXPECT_EQ(run(pooling::infer_global_pool, {"GlobalAveragePool", {typed(DataType::Float32, {s(1), c(64), c(7), c(7)})}}).type(),
            (InferredType{{s(1), c(64), c(1), c(1)}, DataType::Float32}));
  EXPECT_EQ(run(pooling::infer_global_pool, {"GlobalMaxPool", {typed(DataType::Float32, {s(1), c(64)})}}).type()->dims,
            (std::vector{s(1), c(64)}));
  // Unlike MaxPool, a rank-1 input gives no type and no error.
  const auto r1 = run(pooling::infer_global_pool, {"GlobalMaxPool", {typed(DataType::Float32, cs({3}))}});
  EXPECT_EQ(r1.error(), "ok");
  EXPECT_FALSE(r1.type());
}

TEST(Pooling, Conv) {
  const auto x = typed(DataType::Float32, cs({1, 3, 224, 224}));
  const auto w = typed(DataType::Float32, cs({64, 3, 7, 7}));
  const auto conv = [](std::vector<ValueFacts> in, Attrs attrs) {
    return run(pooling::infer_conv, {"Conv", std::move(in), std::move(attrs)});
  };
  // Output channels come from W dim 0. (224 + 6 - 7)/2 + 1 = 112.
  EXPECT_EQ(conv({x, w}, {{"strides", Ints{2, 2}}, {"pads", Ints{3, 3, 3, 3}}}).type(),
            (InferredType{cs({1, 64, 112, 112}), DataType::Float32}));
  // Without W, the channel count is a fresh symbol and each kernel extent counts as 1: (224 + 6 -
  // 1)/2 + 1 = 115.
  const auto no_w = conv({x, ValueFacts{}}, {{"strides", Ints{2, 2}}, {"pads", Ints{3, 3, 3, 3}}});
  EXPECT_EQ(no_w.type()->dims, (std::vector{c(1), no_w.fresh(0), c(115), c(115)}));
  // A strides list covering only the first spatial axis leaves the second at stride 1: (224-7)/2 +
  // 1 = 109 and 224 - 7 + 1 = 218.
  EXPECT_EQ(conv({x, w}, {{"strides", Ints{2}}}).type()->dims, cs({1, 64, 109, 218}));
  // A zero stride makes only that axis a fresh symbol and raises no error, unlike MaxPool.
  const auto zero_stride = conv({x, w}, {{"strides", Ints{0, 1}}});
  EXPECT_EQ(zero_stride.type()->dims, (std::vector{c(1), c(64), zero_stride.fresh(0), c(218)}));
  EXPECT_EQ(conv({typed(DataType::Float32, cs({1, 3})), w}, {}).error(),
            "op `Conv`: input #0 has invalid rank 2 (expected [N, C, D1, …])");
  // Truncating division: extent 4, kernel 5, stride 2 gives (-1) / 2 + 1 = 1; kernel too large gives 0.
  const auto w1 = typed(DataType::Float32, {c(8), c(3), s(3)});
  EXPECT_EQ(conv({typed(DataType::Float32, cs({1, 3, 4})), w1}, {{"kernel_shape", Ints{5}}, {"strides", Ints{2}}}).type()->dims,
            cs({1, 8, 1}));
  EXPECT_EQ(conv({typed(DataType::Float32, cs({1, 3, 2})), w1}, {{"kernel_shape", Ints{5}}}).type()->dims, cs({1, 8, 0}));
  // A symbolic kernel extent in W counts as 1; auto_pad applies even with explicit pads.
  EXPECT_EQ(conv({typed(DataType::Float32, cs({1, 3, 9})), w1}, {}).type()->dims, cs({1, 8, 9}));
  // SAME_UPPER gives ceil(9/2) = 5 whatever the explicit pads are.
  EXPECT_EQ(conv({typed(DataType::Float32, cs({1, 3, 9})), w1},
                 {{"kernel_shape", Ints{3}}, {"strides", Ints{2}}, {"pads", Ints{5, 5}}, {"auto_pad", std::string("SAME_UPPER")}})
                .type()->dims,
            cs({1, 8, 5}));
  // VALID uses no padding: 9 - 3 + 1 = 7.
  EXPECT_EQ(conv({typed(DataType::Float32, cs({1, 3, 9})), w1}, {{"kernel_shape", Ints{3}}, {"auto_pad", std::string("VALID")}}).type()->dims,
            cs({1, 8, 7}));
  // ceil_mode: ceil((9-2)/2) + 1 = 5, where floor would give 4.
  EXPECT_EQ(conv({typed(DataType::Float32, cs({1, 3, 9})), w1}, {{"kernel_shape", Ints{2}}, {"strides", Ints{2}}, {"ceil_mode", std::int64_t{1}}})
                .type()->dims,
            cs({1, 8, 5}));
  // Extents past 2^63 - 1 are reported, never wrapped around.
  EXPECT_EQ(conv({typed(DataType::Float32, {c(1), c(3), c(kMax)}), w1}, {{"kernel_shape", Ints{1}}, {"pads", Ints{kMax, 0}}}).error(),
            "op `Conv`: inferred extent 18446744073709551614 exceeds isize::MAX");
  // A kernel of kMax with dilation kMax spans far past the input, giving extent 0 with no error,
  // unlike MaxPool's effective-kernel check.
  EXPECT_EQ(conv({typed(DataType::Float32, {c(1), c(3), c(kMax)}), w1}, {{"kernel_shape", Ints{kMax}}, {"dilations", Ints{kMax}}}).type()->dims,
            cs({1, 8, 0}));
}

TEST(Pooling, Pad) {
  const auto x = typed(DataType::Float32, cs({1, 3, 4, 4}));
  // Passes one output and the set of input slots the node leaves empty.
  const auto pad = [](std::vector<ValueFacts> in, Attrs attrs = {}, std::set<std::size_t> absent = {}) {
    return run(pooling::infer_pad, {"Pad", std::move(in), std::move(attrs), 1, 21, std::move(absent)});
  };
  // Pads list every begin value, then every end value, so each 4-wide axis becomes 4 + 1 + 1 = 6.
  const auto pads = int_vector(cs({0, 0, 1, 1, 0, 0, 1, 1}));
  EXPECT_EQ(pad({x, pads}).type(), (InferredType{cs({1, 3, 6, 6}), DataType::Float32}));
  EXPECT_EQ(pad({x}, {{"pads", Ints{0, 0, 1, 1, 0, 0, 1, 1}}}).type()->dims, cs({1, 3, 6, 6}));
  // With both a pads input and a pads attribute, the result follows the attribute.
  EXPECT_EQ(pad({x, int_vector(cs({0, 0, 0, 0, 0, 0, 0, 0}))}, {{"pads", Ints{0, 0, 1, 1, 0, 0, 1, 1}}}).type()->dims, cs({1, 3, 6, 6}));

  const auto b8 = typed(DataType::Float32, {s(1), c(8)});
  // A symbolic dim with zero pads keeps its symbol, and 8 + 1 + 1 = 10.
  EXPECT_EQ(pad({b8, int_vector(cs({0, 1, 0, 1}))}).type()->dims, (std::vector{s(1), c(10)}));
  // A nonzero pad on a symbolic dim replaces it with a fresh symbol.
  const auto moved = pad({b8, int_vector(cs({1, 0, 0, 0}))});
  EXPECT_EQ(moved.type()->dims, (std::vector{moved.fresh(0), c(8)}));
  EXPECT_EQ(pad({b8, int_vector(cs({0, 0, 0, 0}))}).type()->dims, (std::vector{s(1), c(8)}));
  // One symbolic pad entry makes every output dim fresh, even axis 0, whose pads are zero.
  const auto sym_pads = pad({b8, int_vector({c(0), s(4), c(0), c(0)})});
  EXPECT_EQ(sym_pads.type()->dims, (std::vector{sym_pads.fresh(0), sym_pads.fresh(1)}));

  const auto five = typed(DataType::Float32, cs({5}));
  // Negative pads crop: 5 - 2 - 1 = 2. Then 5 - 6 = -1 is rejected, as are totals or extents above
  // kMax.
  EXPECT_EQ(pad({five, int_vector(cs({-2, -1}))}).type()->dims, cs({2}));
  EXPECT_EQ(pad({five, int_vector(cs({-3, -3}))}).error(), "op `Pad`: inferred extent -1 is outside 0..=isize::MAX");
  EXPECT_EQ(pad({five, int_vector(cs({kMax, 1}))}).error(), "op `Pad`: total padding 9223372036854775808 exceeds isize::MAX");
  EXPECT_EQ(pad({five, int_vector(cs({kMax - 4, 0}))}).error(), "op `Pad`: inferred extent 9223372036854775808 is outside 0..=isize::MAX");
  EXPECT_EQ(pad({x, with_data(typed(DataType::Int64, cs({2, 4})), ShapeData::vector(DataType::Int64, cs({1})))}).error(),
            "op `Pad`: input #1 has invalid rank 2 (pads must be a 1-D tensor)");

  const auto x3 = typed(DataType::Float32, cs({2, 3, 4}));
  const ValueFacts none;
  // Input 2 is the empty constant_value slot and input 3 is axes. Axis -1 maps to 2, so 4 + 2 + 2
  // = 8.
  EXPECT_EQ(pad({x3, int_vector(cs({2, 2})), none, int_vector(cs({-1}))}).type()->dims, cs({2, 3, 8}));
  // -2 normalizes to 1, which duplicates axis 1.
  EXPECT_EQ(pad({x3, int_vector(cs({2, 2})), none, int_vector(cs({1, -2}))}).error(), "op `Pad`: axis 1 appears more than once");
  EXPECT_EQ(pad({x3, int_vector(cs({2, 2})), none, int_vector(cs({3}))}).error(), "op `Pad`: axis 3 is out of range for rank 3");
  // Pads must hold two entries for each selected axis.
  EXPECT_EQ(pad({x3, int_vector(cs({1, 1, 1, 1})), none, int_vector(cs({1}))}).error(),
            "op `Pad`: pads has 4 entries but 1 selected axes require 2");
  EXPECT_EQ(pad({x3, int_vector(cs({1, 1})), none, with_data(typed(DataType::Int64, cs({1, 1})), ShapeData::vector(DataType::Int64, cs({0})))}).error(),
            "op `Pad`: input #3 has invalid rank 2 (axes must be a 1-D tensor)");
  // Axes with unknown values make every output dim fresh.
  const auto unknown_axes = pad({x3, int_vector(cs({1, 1})), none, int_vector({s(2)})});
  EXPECT_EQ(unknown_axes.type()->dims, (std::vector{unknown_axes.fresh(0), unknown_axes.fresh(1), unknown_axes.fresh(2)}));
  // Pads unknown, axes known: only the listed axes become unknown.
  const auto unknown_pads = pad({x3, typed(DataType::Int64, cs({2})), none, int_vector(cs({0}))});
  EXPECT_EQ(unknown_pads.type()->dims, (std::vector{unknown_pads.fresh(0), c(3), c(4)}));
  // An axes input the node leaves out is no axes input.
  EXPECT_EQ(pad({x3, int_vector(cs({0, 0, 1, 0, 0, 1})), none, int_vector(cs({0}))}, {}, {3}).type()->dims, cs({2, 3, 6}));
  // A scalar with an empty pads tensor stays a Float32 scalar.
  const auto scalar = pad({typed(DataType::Float32, {}), typed(DataType::Int64, cs({0}))});
  EXPECT_EQ(scalar.type(), (InferredType{{}, DataType::Float32}));
}

}  // namespace
}  // namespace corvane::onnx::shape_inference::testing

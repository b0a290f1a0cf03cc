// Tile, Range and CumSum shape handlers.

#include <limits>

#include "shape_handler_fixture.h"

namespace corvane::onnx::shape_inference::testing {
namespace {

// Tile multiplies each extent by its repeat. The symbolic 1 times 2 stays the expression mul(2,
// s(1)), and the known 4 times 3 folds to 12.
TEST(TileRange, Tile) {
  const auto x = typed(DataType::Float32, {s(1), c(4)});
  const auto tile = [&](ValueFacts repeats) { return run(tile_range::infer_tile, {"Tile", {x, std::move(repeats)}}); };
  EXPECT_EQ(tile(int_vector(cs({2, 3}))).type(), (InferredType{{DimExpr::mul(c(2), s(1)), c(12)}, DataType::Float32}));
  // A negative repeat makes only its own axis a fresh symbol; the other axis is still computed.
  const auto neg = tile(int_vector(cs({2, -1})));
  EXPECT_EQ(neg.type()->dims, (std::vector{DimExpr::mul(c(2), s(1)), neg.fresh(0)}));
  // A zero repeat gives a zero extent, not an error.
  EXPECT_EQ(tile(int_vector(cs({0, 1}))).type()->dims, cs({0, 4}));
  // The number of repeats must equal the input rank: here 1 repeat against rank 2.
  EXPECT_EQ(tile(int_vector(cs({2}))).error(), "op `Tile`: repeats has 1 values but input rank is 2");
  // Once any repeat is symbolic, every axis gets a fresh symbol, even the one whose repeat (2) is
  // known.
  const auto sym = tile(int_vector({c(2), s(7)}));
  EXPECT_EQ(sym.type()->dims, (std::vector{sym.fresh(0), sym.fresh(1)}));
  // The rank check comes before the contents are looked at.
  EXPECT_EQ(tile(with_data(typed(DataType::Int64, cs({1, 2})), ShapeData::vector(DataType::Int64, cs({2})))).error(),
            "op `Tile`: input #1 has invalid rank 2 (repeats must be a 1-D tensor)");
  // 2^62 * 4 = 2^64 would overflow a signed 64-bit extent, so the product is checked against the
  // limit named in the message. A repeat of 1 leaves 2^62 unchanged and passes.
  EXPECT_EQ(run(tile_range::infer_tile, {"Tile", {typed(DataType::Float32, {c(1LL << 62)}), int_vector(cs({4}))}}).error(),
            "op `Tile`: output extent 4611686018427387904 * 4 exceeds isize::MAX");
  EXPECT_EQ(run(tile_range::infer_tile, {"Tile", {typed(DataType::Float32, {c(1LL << 62)}), int_vector(cs({1}))}}).type()->dims,
            cs({1LL << 62}));
  // Without the repeats input the rank still comes from the input, and each axis is fresh.
  const auto only_input = run(tile_range::infer_tile, {"Tile", {x}});
  EXPECT_EQ(only_input.type()->dims, (std::vector{only_input.fresh(0), only_input.fresh(1)}));
}

// The integer Range length is the ceiling of (limit - start) / delta, floored at 0. For example,
// 0..10 step 3 gives ceil(10/3) = 4, and 10..0 step 3 goes negative and gives 0; delta 0 gives a
// fresh dimension instead of an error.
TEST(TileRange, IntegerRange) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t start, limit, delta;
    std::optional<std::int64_t> length;  // none: a fresh dimension
  };
  for (const auto& [start, limit, delta, length] : std::vector<Case>{
           {0, 10, 3, 4}, {10, 0, 3, 0}, {10, 0, -3, 4}, {0, 10, 0, std::nullopt}, {5, 5, 1, 0}, {0, 10, 1, 10},
           {kMin, kMax, 4, std::int64_t{1} << 62}, {kMax, kMin, kMin, 2}, {-5, 5, kMax, 1}}) {
    const auto r = run(tile_range::infer_range, {"Range", {int_scalar(start), int_scalar(limit), int_scalar(delta)}});
    ASSERT_TRUE(r.type()) << start << " " << limit << " " << delta;
    EXPECT_EQ(r.type()->dims, (std::vector{length ? c(*length) : r.fresh(0)})) << start << " " << limit << " " << delta;
    EXPECT_EQ(r.type()->dtype, DataType::Int64);
  }
  // Over the full int64 span, delta 1 gives 2^64 - 1 elements and delta 2 gives 2^63, and both
  // exceed 2^63 - 1.
  for (const std::int64_t delta : {1, 2}) {
    EXPECT_EQ(run(tile_range::infer_range, {"Range", {int_scalar(kMin), int_scalar(kMax), int_scalar(delta)}}).error(),
              "op `Range`: output length exceeds isize::MAX");
  }
  // One-element vectors serve like scalars.
  EXPECT_EQ(run(tile_range::infer_range, {"Range", {int_vector(cs({0})), int_vector(cs({6})), int_vector(cs({2}))}}).type()->dims,
            cs({3}));
  // With the delta input missing, the length is a fresh symbol.
  const auto two = run(tile_range::infer_range, {"Range", {int_scalar(0), int_scalar(6)}});
  EXPECT_EQ(two.type()->dims, (std::vector{two.fresh(0)}));
}

TEST(TileRange, FloatRange) {
  // Builds each operand as float contents of the given element type, rank-0 unless scalar is
  // false.
  const auto range = [](DataType t, double a, double b, double d, bool scalar = true) {
    return run(tile_range::infer_range,
               {"Range", {float_data(t, {a}, scalar), float_data(t, {b}, scalar), float_data(t, {d}, scalar)}});
  };
  // In single precision 1.0 / 0.1f is just under 10, so the ceiling gives 10 elements.
  EXPECT_EQ(range(DataType::Float32, 0.0, 1.0, 0.1).type(), (InferredType{cs({10}), DataType::Float32}));
  // 2.1 / 0.7 lies at 3 in single precision and just above it in double precision.
  EXPECT_EQ(range(DataType::Float32, 0.0, 2.1, 0.7).type()->dims, cs({3}));
  // As ONNX Runtime counts, in double precision (checked against it).
  EXPECT_EQ(range(DataType::Float32, 0.0, 0.3, 0.1).type()->dims, cs({4}));
  EXPECT_EQ(range(DataType::Float32, 0.0, 2.9, 0.1).type()->dims, cs({30}));
  EXPECT_EQ(range(DataType::Float32, -1.3, 2.9, 0.7).type()->dims, cs({7}));
  EXPECT_EQ(range(DataType::Float32, -1.3, 10.0, 0.1).type()->dims, cs({113}));
  EXPECT_EQ(range(DataType::Float64, 0.0, 2.1, 0.7).type()->dims, cs({4}));
  // Equal bounds, and a limit below start with a positive step, both give 0 elements.
  EXPECT_EQ(range(DataType::Float64, 1.0, 1.0, 0.5).type()->dims, cs({0}));
  EXPECT_EQ(range(DataType::Float64, 5.0, 1.0, 0.5).type()->dims, cs({0}));
  // A zero step, an infinite limit (given as infinite, or 1e300 that overflows Float32), and
  // one-element vector operands all leave the length as a fresh symbol. Unlike integer operands,
  // float one-element vectors are not read as scalars.
  for (const auto& r : {range(DataType::Float64, 0.0, 1.0, 0.0),
                        range(DataType::Float64, 0.0, std::numeric_limits<double>::infinity(), 1.0),
                        range(DataType::Float32, 0.0, 1e300, 1.0),  // infinite in single precision
                        range(DataType::Float32, 0.0, 1.0, 0.5, false)}) {
    ASSERT_TRUE(r.type());
    EXPECT_EQ(r.type()->dims, (std::vector{r.fresh(0)}));
  }
  // Finite operands whose count is beyond the limit are an error rather than a fresh symbol.
  EXPECT_EQ(range(DataType::Float64, 0.0, 1e300, 1e-10).error(), "op `Range`: output length exceeds isize::MAX");
}

// CumSum's output copies the first input's full type, symbolic dims included, and ignores the axis
// input; a first input with no facts leaves the output untyped.
TEST(TileRange, CumSumKeepsType) {
  const InferredType t{{s(1), s(2)}, DataType::Float16};
  EXPECT_EQ(run(tile_range::infer_cumsum, {"CumSum", {ValueFacts{t, {}}, typed(DataType::Int64, {})}}).type(), t);
  EXPECT_FALSE(run(tile_range::infer_cumsum, {"CumSum", {ValueFacts{}}}).type());
}

}  // namespace
}  // namespace corvane::onnx::shape_inference::testing

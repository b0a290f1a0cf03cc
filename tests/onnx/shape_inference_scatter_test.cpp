// GatherElements, Scatter, ScatterElements and ScatterND shape handlers.

#include "shape_handler_fixture.h"

namespace corvane::onnx::shape_inference::testing {
namespace {

// Tests the GatherElements, Scatter/ScatterElements and ScatterND shape handlers through the
// fixture's run helper, each test wrapping its handler in a small lambda. GatherElements takes its
// output dims from indices and its element type from data. The scatter handlers return data's type
// unchanged once indices and updates pass their rank rules. ScatterND ties the updates rank to the
// data and indices ranks. Checks that need an unknown rank or extent are skipped rather than
// failed.
TEST(Scatter, GatherElements) {
  const auto data = typed(DataType::Float16, cs({3, 4}));
  const auto ge = [&](std::vector<ValueFacts> in, Attrs attrs = {}) {
    return run(scatter::infer_gather_elements, {"GatherElements", std::move(in), std::move(attrs)});
  };
  // Output dims come from indices, including its symbolic extent, and the element type comes from
  // data.
  EXPECT_EQ(ge({data, typed(DataType::Int64, {c(3), s(5)})}).type(), (InferredType{{c(3), s(5)}, DataType::Float16}));
  // For rank 2 the axis range is [-2, 2), so -2 is accepted and -3 is not.
  EXPECT_EQ(ge({data, typed(DataType::Int64, cs({3, 1}))}, {{"axis", std::int64_t{-2}}}).error(), "ok");
  EXPECT_EQ(ge({data, typed(DataType::Int64, cs({3, 1}))}, {{"axis", std::int64_t{-3}}}).error(),
            "op `GatherElements`: axis -3 is outside [-2, 2)");
  EXPECT_EQ(ge({data, typed(DataType::Int64, cs({3, 1}))}, {{"axis", 5.0f}}).error(), "ok");
  // Without indices nothing is set, but the axis is still checked.
  const auto no_indices = ge({data, ValueFacts{}});
  EXPECT_EQ(no_indices.error(), "ok");
  EXPECT_FALSE(no_indices.type());
  EXPECT_EQ(ge({data, ValueFacts{}}, {{"axis", std::int64_t{3}}}).error(), "op `GatherElements`: axis 3 is outside [-2, 2)");
  EXPECT_EQ(ge({data, typed(DataType::Int64, cs({3}))}).error(),
            "op `GatherElements`: input #1 has invalid rank 1 (indices rank must equal data rank 2)");
  EXPECT_EQ(ge({typed(DataType::Float32, {}), typed(DataType::Int64, {})}).error(),
            "op `GatherElements`: input #0 has invalid rank 0 (data must have rank at least 1)");
  // With untyped data the rank is unknown, so axis 9 is not range-checked.
  EXPECT_EQ(ge({ValueFacts{}, typed(DataType::Int64, cs({1}))}, {{"axis", std::int64_t{9}}}).error(), "ok");
}

TEST(Scatter, ScatterElements) {
  const InferredType data{{s(1), c(4), c(5)}, DataType::Float32};
  const auto se = [&](std::string op, ValueFacts indices, ValueFacts updates, Attrs attrs = {}) {
    // Data is given as a full InferredType with empty extra facts, so the expected output can be
    // compared against it directly.
    return run(scatter::infer_scatter_elements, {std::move(op), {ValueFacts{data, {}}, std::move(indices), std::move(updates)}, std::move(attrs)});
  };
  const auto rank3 = typed(DataType::Int64, cs({1, 1, 1}));
  // Updates with no known facts are not checked, and the output is data's type.
  EXPECT_EQ(se("ScatterElements", rank3, ValueFacts{}).type(), data);
  // Scatter goes through the same handler and names itself in errors. Its indices must share
  // data's rank of 3.
  EXPECT_EQ(se("Scatter", typed(DataType::Int64, cs({1, 1})), rank3).error(),
            "op `Scatter`: input #1 has invalid rank 2 (input must have the same rank 3 as data)");
  EXPECT_EQ(se("ScatterElements", rank3, typed(DataType::Float32, cs({1}))).error(),
            "op `ScatterElements`: input #2 has invalid rank 1 (input must have the same rank 3 as data)");
  EXPECT_EQ(se("ScatterElements", rank3, rank3, {{"axis", std::int64_t{-4}}}).error(),
            "op `ScatterElements`: axis -4 is out of range for rank 3");
  EXPECT_EQ(run(scatter::infer_scatter_elements, {"ScatterElements", {typed(DataType::Float32, {})}}).error(),
            "op `ScatterElements`: input #0 has invalid rank 0 (data must have rank at least 1)");
}

TEST(Scatter, ScatterND) {
  const InferredType data{cs({4, 5, 6}), DataType::Float32};
  const auto nd = [&](ValueFacts indices, ValueFacts updates) {
    return run(scatter::infer_scatter_nd, {"ScatterND", {ValueFacts{data, {}}, std::move(indices), std::move(updates)}});
  };
  // Only the rank of the updates matters here, so every extent is 1.
  const auto upd = [](std::size_t rank) { return typed(DataType::Float32, std::vector<DimExpr>(rank, c(1))); };
  // The updates rank must be q - 1 + r - k: with indices 5x2 (q = 2, k = 2) and data rank r = 3,
  // that is 1 + 3 - 2 = 2.
  EXPECT_EQ(nd(typed(DataType::Int64, cs({5, 2})), upd(2)).type(), data);
  EXPECT_EQ(nd(typed(DataType::Int64, cs({5, 2})), upd(3)).error(),
            "op `ScatterND`: input #2 has invalid rank 3 (updates rank must be 2)");
  // A symbolic last dimension leaves k unknown, so the updates rank is not checked.
  EXPECT_EQ(nd(typed(DataType::Int64, {c(5), s(1)}), upd(7)).error(), "ok");
  // k = 0 gives 1 + 3 - 0 = 4, and k = 3 gives 1 + 0 = 1.
  EXPECT_EQ(nd(typed(DataType::Int64, cs({5, 0})), upd(4)).error(), "ok");
  EXPECT_EQ(nd(typed(DataType::Int64, cs({5, 3})), upd(1)).error(), "ok");
  // The last indices dimension k may not exceed the data rank.
  EXPECT_EQ(nd(typed(DataType::Int64, cs({5, 4})), upd(1)).error(), "op `ScatterND`: indices last dimension 4 exceeds data rank 3");
  EXPECT_EQ(nd(typed(DataType::Int64, {c(5), c(-1)}), upd(1)).error(),
            "op `ScatterND`: indices last dimension must be non-negative, found -1");
  EXPECT_EQ(nd(typed(DataType::Int64, {}), upd(1)).error(),
            "op `ScatterND`: input #1 has invalid rank 0 (indices must have rank at least 1)");
  // Without indices the updates are not looked at.
  EXPECT_EQ(nd(ValueFacts{}, upd(9)).type(), data);
}

}  // namespace
}  // namespace corvane::onnx::shape_inference::testing

// Data-movement shape handlers: Squeeze, Unsqueeze, Reshape, Flatten, Concat, Split, Gather,
// GatherND, Trilu, Slice, Expand and Transpose, and a chain of them walked through a graph.

#include <gtest/gtest.h>

#include <limits>

#include "handler_run.h"
#include "model_text.h"
#include "onnx/loader/graph_builder.h"
#include "onnx/loader/weights.h"
#include "onnx/shape_inference/infer.h"

namespace corvane::onnx::shape_inference {
namespace {

using namespace testing;
using movement::infer_concat;
using movement::infer_expand;
using movement::infer_flatten;
using movement::infer_gather;
using movement::infer_gather_nd;
using movement::infer_reshape;
using movement::infer_slice;
using movement::infer_split;
using movement::infer_squeeze;
using movement::infer_squeeze_v1;
using movement::infer_transpose;
using movement::infer_trilu;
using movement::infer_unsqueeze;
using movement::infer_unsqueeze_v1;

// kMax and kMin push starts, ends, steps and extents to the edges of int64 to exercise clamping
// and overflow checks.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Calls the movement helpers directly on a hand-built InferenceContext, without going through run.
TEST(Movement, SharedChecks) {
  ir::Node node;
  // Three input slots, the third left empty, so that require_1d_input can be probed on a filled
  // slot, an empty slot and a slot past the end.
  node.inputs = {ir::ValueId{0}, ir::ValueId{1}, std::nullopt};
  const OpsetMap opset;
  SymbolAllocator symbols;
  // Every slot is described as a rank-0 tensor, so only the emptiness of a slot decides whether
  // the 1-D check passes.
  InferenceContext ctx(node, {f32({}), typed(DataType::Int64, {}), typed(DataType::Int64, {})}, 1, opset, symbols,
                       false);
  // Slot 1 holds a rank-0 Int64, which fails the 1-D requirement.
  EXPECT_EQ(movement::require_1d_input(ctx, 1, "Slice").error().to_string(),
            "op `Slice`: input #1 has invalid rank 0 (input must be a 1-D tensor)");
  // This slot has rank-0 facts too, but the node's empty slot makes the check pass anyway.
  EXPECT_TRUE(movement::require_1d_input(ctx, 2, "Slice"));  // slot left empty
  EXPECT_TRUE(movement::require_1d_input(ctx, 3, "Slice"));  // no such slot
  // checked_extent returns any value in 0..=kMax unchanged and reports anything outside that
  // range.
  EXPECT_EQ(movement::checked_extent("Concat", 0), 0);
  EXPECT_EQ(movement::checked_extent("Concat", kMax), kMax);
  EXPECT_EQ(movement::checked_extent("Concat", -1).error().to_string(),
            "op `Concat`: inferred extent -1 is outside 0..=isize::MAX");
  // The argument is widened to __int128, so kMax + 1 reaches the check without wrapping, and the
  // message prints the exact 9223372036854775808.
  EXPECT_EQ(movement::checked_extent("Concat", static_cast<__int128>(kMax) + 1).error().to_string(),
            "op `Concat`: inferred extent 9223372036854775808 is outside 0..=isize::MAX");
}

// Covers the attribute form (infer_squeeze_v1) and the input form (infer_squeeze) of Squeeze, axis
// normalisation and errors, and how known contents follow the output.
TEST(Movement, Squeeze) {
  // The axes attribute is added only when the argument holds a value, so std::nullopt means "no
  // attribute", which differs from an empty list.
  const auto sq = [](std::vector<DimExpr> dims, std::optional<std::vector<std::int64_t>> axes) {
    Attrs attrs;
    if (axes) attrs.emplace_back("axes", *axes);
    return run(infer_squeeze_v1, "Squeeze", {f32(std::move(dims))}, attrs);
  };
  // With no axes, the 1s at indices 0 and 2 are dropped, giving {3}.
  EXPECT_EQ(sq(cs({1, 3, 1}), std::nullopt).dims(), cs({3}));
  // With no axes, the s(5) extent at index 1 leaves the output without a type, unlike the
  // all-constant case above.
  EXPECT_FALSE(sq({c(1), s(5), c(1)}, std::nullopt).type());
  // A zero extent is not a unit dimension and stays; only the 1s are removed.
  EXPECT_EQ(sq(cs({1, 0, 1}), std::nullopt).dims(), cs({0}));
  // An empty axes list squeezes every unit dimension, as ONNX Runtime does.
  EXPECT_EQ(sq(cs({2, 1, 3}), std::vector<std::int64_t>{}).dims(), cs({2, 3}));
  // An axes input with shape {0} and empty contents acts like the empty attribute list and
  // squeezes every 1.
  EXPECT_EQ(run(infer_squeeze, "Squeeze", {f32(cs({1, 3, 1})), with_data(typed(DataType::Int64, cs({0})), vec({}))}).dims(),
            cs({3}));
  // For rank 3, -1 normalises to 2, so axes {2,0} remove both unit dimensions.
  EXPECT_EQ(sq(cs({1, 4, 1}), std::vector<std::int64_t>{-1, 0}).dims(), cs({4}));
  // For rank 3, -3 normalises to 0, which duplicates the explicit 0.
  EXPECT_EQ(sq(cs({1, 2, 3}), std::vector<std::int64_t>{0, -3}).error(), "op `Squeeze`: axis 0 is specified more than once");
  // Rank 2 allows -2..=1, so 3 is out of range.
  EXPECT_EQ(sq(cs({1, 2}), std::vector<std::int64_t>{3}).error(), "op `Squeeze`: axis 3 is out of range for rank 2");
  EXPECT_EQ(sq(cs({2, 3}), std::vector<std::int64_t>{1}).error(),
            "op `Squeeze`: cannot squeeze axis 1 with non-singleton extent 3");
  // error() reads "ok" here, so squeezing the s(5) axis is not rejected, but the next check shows
  // that no type comes back either.
  EXPECT_EQ(sq({c(2), s(5)}, std::vector<std::int64_t>{1}).error(), "ok");
  EXPECT_FALSE(sq({c(2), s(5)}, std::vector<std::int64_t>{1}).type());

  // Since 13 the axes come from input 1; named but unknown, nothing is inferred.
  EXPECT_EQ(run(infer_squeeze, "Squeeze", {f32(cs({1, 3})), ints({0})}).dims(), cs({3}));
  // The axes input has a known length of 1 but unknown contents, so nothing is inferred.
  EXPECT_FALSE(run(infer_squeeze, "Squeeze", {f32(cs({1, 3})), typed(DataType::Int64, cs({1}))}).type());
  // An absent axes input is marked as an empty slot and then behaves like no axes at all.
  EXPECT_EQ(run(infer_squeeze, "Squeeze", {f32(cs({1, 3})), absent()}, {}, {.empty_slots = {1}}).dims(), cs({3}));

  // The contents keep their elements, and their own shape follows the output's rank.
  const auto one = run(infer_squeeze, "Squeeze", {ints({7})});
  // ints({7}) is a {1} tensor holding 7; squeezing it gives rank 0, and its contents become the
  // scalar 7.
  EXPECT_EQ(one.dims(), std::vector<DimExpr>{});
  EXPECT_EQ(one.data(), scalar(c(7)));
  // Only axis 0 of {1,2} is a 1, so the output is {2} and the contents stay the vector {4,5}.
  EXPECT_EQ(run(infer_squeeze, "Squeeze", {with_data(typed(DataType::Int64, cs({1, 2})), vec(cs({4, 5})))}).data(),
            vec(cs({4, 5})));
}

// Covers the attribute form and the input form of Unsqueeze, including ranges measured against the
// output rank, how contents follow the output, an axes input with only its length known, and
// oversized lengths.
TEST(Movement, Unsqueeze) {
  const auto v1 = [](ValueFacts x, std::vector<std::int64_t> axes) {
    return run(infer_unsqueeze_v1, "Unsqueeze", {std::move(x)}, {{"axes", std::move(axes)}});
  };
  // The output rank is 2 + 2 = 4; 1s are placed at indices 0 and 2 and the inputs fill the rest,
  // giving {1,5,1,6}.
  EXPECT_EQ(v1(f32(cs({5, 6})), {2, 0}).dims(), cs({1, 5, 1, 6}));
  // With output rank 3, -1 normalises to 2, giving {5,6,1}.
  EXPECT_EQ(v1(f32(cs({5, 6})), {-1}).dims(), cs({5, 6, 1}));
  // Axes are checked against the output rank 3 (-3..=2), not the input rank.
  EXPECT_EQ(v1(f32(cs({5, 6})), {5}).error(), "op `Unsqueeze`: axis 5 is out of range for output rank 3");
  // The output rank is 1 + 2 = 3, so -3 normalises to 0 and duplicates 0.
  EXPECT_EQ(v1(f32(cs({5})), {0, -3}).error(), "op `Unsqueeze`: axis 0 is specified more than once");
  // The attribute form with no axes gives no type.
  EXPECT_FALSE(run(infer_unsqueeze_v1, "Unsqueeze", {f32(cs({5}))}).type());

  const auto d = s(4);
  // A rank-0 Int64 whose contents are the single element d.
  const auto scalar_d = with_data(typed(DataType::Int64, {}), scalar(d));
  // For output rank 1, both 0 and -1 mean axis 0, so each gives shape [1] with contents {d}.
  for (const std::int64_t axis : {0, -1}) {
    const auto r = run(infer_unsqueeze, "Unsqueeze", {scalar_d, ints({axis})});
    EXPECT_EQ(r.dims(), cs({1}));
    EXPECT_EQ(r.data(), vec({d}));
  }
  // Two new axes give {1,1}, and the contents are dropped for this rank-2 result.
  const auto two = run(infer_unsqueeze, "Unsqueeze", {scalar_d, ints({0, 1})});
  EXPECT_EQ(two.dims(), cs({1, 1}));
  EXPECT_FALSE(two.data());
  // Float contents become a one-element float vector, matching the [1] output.
  const ShapeData half{{}, {}, std::vector<double>{0.5}, DataType::Float32};
  // Only the first field of ShapeData changes, from {} to {1}; the float value and the dtype are
  // kept.
  EXPECT_EQ(run(infer_unsqueeze, "Unsqueeze", {with_data(f32({}), half), ints({0})}).data(),
            (ShapeData{{1}, {}, std::vector<double>{0.5}, DataType::Float32}));

  // Unknown axes of a known count: every output dimension is fresh.
  const auto rank_only = run(infer_unsqueeze, "Unsqueeze", {f32(cs({2, 3, 4})), typed(DataType::Int64, cs({2}))});
  ASSERT_TRUE(rank_only.type());
  // Input rank 3 plus an axes length of 2 gives rank 5, and every extent is fresh because the
  // positions are unknown.
  EXPECT_EQ(rank_only.type()->dims.size(), 5u);
  EXPECT_TRUE(std::ranges::all_of(rank_only.type()->dims, fresh));
  // An axes length given as s(1) leaves the output rank unknown, so no type is produced.
  EXPECT_FALSE(run(infer_unsqueeze, "Unsqueeze", {f32(cs({2})), typed(DataType::Int64, {s(1)})}).type());
  // A declared axes length too large to be a rank creates nothing.
  const auto huge = run(infer_unsqueeze, "Unsqueeze", {f32(cs({2})), typed(DataType::Int64, cs({kMax}))});
  // An axes length of kMax gives no type and, as the next check shows, allocates no symbols, so
  // nothing is created before the length is rejected.
  EXPECT_FALSE(huge.type());
  EXPECT_EQ(huge.symbols, 0u);
  // An axes tensor must be 1-D; a rank-2 {1,1} is rejected, while a scalar (below) is accepted.
  EXPECT_EQ(run(infer_unsqueeze, "Unsqueeze", {f32(cs({2})), typed(DataType::Int64, cs({1, 1}))}).error(),
            "op `Unsqueeze`: input #1 has invalid rank 2 (input must be a 1-D tensor)");
  // A scalar axes input names one axis.
  EXPECT_EQ(run(infer_unsqueeze, "Unsqueeze", {f32(cs({2})), with_data(typed(DataType::Int64, {}), scalar(c(0)))}).dims(),
            cs({1, 2}));
}

// Table-driven Reshape cases for 0 and -1 target entries under allowzero 0 and 1, followed by a
// symbolic count and a target of unknown contents.
TEST(Movement, Reshape) {
  const auto n = s(7);
  const auto m = s(8);
  struct Case {
    std::vector<DimExpr> input, target;
    std::int64_t allowzero;
    std::variant<std::vector<DimExpr>, std::string> expected;  // dims, or an error text
  };
  // err wraps a text in the variant's string alternative, so a single table can mix shape and
  // error expectations.
  const auto err = [](std::string e) { return std::variant<std::vector<DimExpr>, std::string>(std::move(e)); };
  // Traced examples. {2,3,4}→{0,-1}: 0 copies 2, and -1 = 24 / 2 = 12. With allowzero = 1, 0 is
  // literal, so it cannot be combined with -1. {n,8,64}→{0,0,2,-1}: n and 8 are copied, and -1 =
  // 64 / 2 = 32 because n cancels. {6,4}→{-1,5}: 24 is not divisible by 5. {0,4}→{-1,0}: 0 copies
  // 4, and -1 becomes 0. {3,0}→{-1,0}: 0 copies the input's 0, so the product is 0 and -1 cannot
  // be solved.
  for (const auto& [input, target, allowzero, expected] : std::vector<Case>{
           {cs({2, 3, 4}), cs({0, -1}), 0, cs({2, 12})},
           {cs({2, 3, 4}), cs({0, -1}), 1, err("allowzero=1 does not permit 0 and -1 in the same target shape")},
           {{n, c(8), c(64)}, cs({0, 0, 2, -1}), 0, std::vector<DimExpr>{n, c(8), c(2), c(32)}},
           {cs({6, 4}), cs({-1, 5}), 0, err("input element count is not divisible by the known target dimensions")},
           {cs({0, 4}), cs({-1, 0}), 0, cs({0, 4})},
           {cs({3, 0}), cs({-1, 0}), 0, err("cannot infer -1 dimension when the remaining target product is zero")},
           {cs({2, 3}), cs({-1, -1}), 0, err("at most one dimension may be -1, found 2")},
           {cs({2, 3}), cs({2, -3}), 0, err("target dimension -3 is invalid")},
           {cs({2, 3}), cs({0, 0, 0}), 0, err("0 at target index 2 has no corresponding input dimension")},
           {cs({2, 3}), cs({4, 2}), 0, err("input element count 6 does not match target element count 8")},
           {cs({2, 3}), {m, c(2)}, 0, std::vector<DimExpr>{m, c(2)}},
           {cs({0, 3}), cs({0, 3}), 1, cs({0, 3})},
       }) {
    // allowzero is always passed, including the value 0, and the target is supplied as known Int64
    // contents.
    const auto r = run(infer_reshape, "Reshape", {f32(input), ints(target)}, {{"allowzero", allowzero}});
    if (const auto* dims = std::get_if<std::vector<DimExpr>>(&expected)) {
      // On failure, the handler's error text is printed alongside the mismatched shape.
      EXPECT_EQ(r.dims(), *dims) << r.error();
    } else {
      // Each expected text is stored without the "op `Reshape`: " prefix, which is added here.
      EXPECT_EQ(r.error(), "op `Reshape`: " + std::get<std::string>(expected));
    }
  }
  // A symbolic count that the known target does not divide gives a fresh dimension.
  const auto sym = run(infer_reshape, "Reshape", {f32({n, c(12)}), ints({-1, 5})});
  // 12·n / 5 cannot be written exactly, so dimension 0 is fresh rather than an expression.
  ASSERT_TRUE(sym.type());
  EXPECT_TRUE(fresh(sym.type()->dims[0]));
  // A target of known length 2 but unknown contents gives no type.
  EXPECT_FALSE(run(infer_reshape, "Reshape", {f32(cs({2, 3})), typed(DataType::Int64, cs({2}))}).type());
}

// Table-driven Flatten cases with the axis omitted, positive, negative and at the boundaries, and
// a rank-0 input; out-of-range axes are then rejected.
TEST(Movement, Flatten) {
  struct Case {
    std::vector<DimExpr> input;
    std::optional<std::int64_t> axis;
    std::vector<DimExpr> expected;
  };
  // Traced on {2,3,4}: the default axis 1 gives {2, 3·4}; axis 0 gives {1, 24}; axis 3 (= rank)
  // gives {24, 1}; -1 normalises to 2 and gives {6, 4}; -3 normalises to 0. A rank-0 input gives
  // {1,1}, since both products are empty.
  for (const auto& [input, axis, expected] : std::vector<Case>{{cs({2, 3, 4}), std::nullopt, cs({2, 12})},
                                                               {cs({2, 3, 4}), 0, cs({1, 24})},
                                                               {cs({2, 3, 4}), 3, cs({24, 1})},
                                                               {cs({2, 3, 4}), -1, cs({6, 4})},
                                                               {cs({2, 3, 4}), -3, cs({1, 24})},
                                                               {{}, std::nullopt, cs({1, 1})}}) {
    Attrs attrs;
    if (axis) attrs.emplace_back("axis", *axis);
    EXPECT_EQ(run(infer_flatten, "Flatten", {f32(input)}, attrs).dims(), expected);
  }
  // Axes outside -r..=r are rejected rather than clamped.
  EXPECT_EQ(run(infer_flatten, "Flatten", {f32(cs({2, 3, 4}))}, {{"axis", std::int64_t{7}}}).error(),
            "op `Flatten`: axis 7 is out of range for rank 3");
  // -9 lies below -3, the lowest axis allowed for rank 3.
  EXPECT_EQ(run(infer_flatten, "Flatten", {f32(cs({2, 3, 4}))}, {{"axis", std::int64_t{-9}}}).error(),
            "op `Flatten`: axis -9 is out of range for rank 3");
}

// Covers the axis range, merging of non-concat axes (equal, differing and known-versus-symbolic),
// the overflowing sum, empty slots, the missing attribute, and concatenation of known contents.
TEST(Movement, Concat) {
  const auto n = s(3);
  const auto m = s(2);
  const auto cat = [](std::vector<ValueFacts> in, std::int64_t axis, Options o = {}) {
    return run(infer_concat, "Concat", std::move(in), {{"axis", axis}}, o);
  };
  // 3 + 5 = 8 along axis 1; axis 0 must agree.
  EXPECT_EQ(cat({f32(cs({2, 3})), f32(cs({2, 5}))}, 1).dims(), cs({2, 8}));
  EXPECT_EQ(cat({f32(cs({2, 3})), f32(cs({2, 5}))}, -1).dims(), cs({2, 8}));
  // Rank 2 allows -2..=1 for the axis.
  EXPECT_EQ(cat({f32(cs({2, 3})), f32(cs({2, 5}))}, 2).error(), "op `Concat`: axis 2 is out of range for rank 2");
  EXPECT_EQ(cat({f32({n, c(3)}), f32({n, c(5)})}, 1).dims(), (std::vector<DimExpr>{n, c(8)}));
  // Different symbols on the non-concat axis are not an error; the result carries m, from the
  // later input.
  EXPECT_EQ(cat({f32({n, c(3)}), f32({m, c(5)})}, 1).dims(), (std::vector<DimExpr>{m, c(8)}));
  // A known 4 on a non-concat axis wins over the symbol n.
  EXPECT_EQ(cat({f32({n, c(3)}), f32({c(4), c(5)})}, 1).dims(), cs({4, 8}));
  EXPECT_EQ(cat({f32(cs({2, 3})), f32(cs({4, 5}))}, 1).error(), "op `Concat`: non-concat dimension 0 differs: 2 != 4");
  EXPECT_EQ(cat({f32(cs({2, 3})), f32(cs({2, 3, 1}))}, 0).error(),
            "op `Concat`: input #1 has invalid rank 3 (all inputs must have rank 2)");
  // kMax + 1 is reported with its exact value, so the known extents are summed without wrapping.
  EXPECT_EQ(cat({f32(cs({kMax})), f32(cs({1}))}, 0).error(),
            "op `Concat`: known concat-axis extent sum 9223372036854775808 exceeds isize::MAX");
  // n + 3 along axis 0 becomes a fresh dimension, not a sum expression.
  const auto sym = cat({f32({n, c(4)}), f32(cs({3, 4}))}, 0);
  ASSERT_TRUE(sym.type());
  EXPECT_TRUE(fresh(sym.type()->dims[0]));
  // Slot 0 is declared empty and skipped, so only 2 + 3 = 5 counts.
  EXPECT_EQ(cat({absent(), f32(cs({2})), f32(cs({3}))}, 0, {.empty_slots = {0}}).dims(), cs({5}));
  EXPECT_EQ(run(infer_concat, "Concat", {absent()}).error(), "op `Concat`: attribute `axis` is missing or has the wrong type");

  // Known contents join in input order, {m} then {3,4}, to give {m,3,4} with shape {3}.
  const auto data = cat({ints(std::vector<DimExpr>{m}), ints({3, 4})}, 0);
  EXPECT_EQ(data.dims(), cs({3}));
  EXPECT_EQ(data.data(), vec({m, c(3), c(4)}));
  // If any input lacks contents, the result has none.
  EXPECT_FALSE(cat({ints({1}), typed(DataType::Int64, cs({2}))}, 0).data());
}

// Covers Split by num_outputs, even splitting by output count, split sizes from an attribute or an
// input, and their errors.
TEST(Movement, Split) {
  const auto split = [](std::vector<DimExpr> dims, Attrs attrs, std::size_t outputs, std::vector<ValueFacts> extra = {}) {
    std::vector<ValueFacts> in{f32(std::move(dims))};
    in.insert(in.end(), extra.begin(), extra.end());
    return run(infer_split, "Split", std::move(in), std::move(attrs), {.outputs = outputs});
  };
  // Collects extent 0 of each output, in order, for comparison; it returns an empty list when
  // there are no outputs.
  const auto axis0 = [](const Outcome& r) {
    std::vector<DimExpr> out;
    for (std::size_t i = 0; r.outputs && i < r.outputs->size(); ++i) out.push_back(r.type(i)->dims[0]);
    return out;
  };
  EXPECT_EQ(split(cs({10, 4}), {{"num_outputs", std::int64_t{4}}}, 2).error(),
            "op `Split`: num_outputs is 4 but the node has 2 outputs");
  // The chunk is ceil(10 / 4) = 3; three chunks use 9, and the last gets 10 − 9 = 1.
  EXPECT_EQ(axis0(split(cs({10, 4}), {{"num_outputs", std::int64_t{4}}}, 4)), cs({3, 3, 3, 1}));
  // The chunk is ceil(5 / 4) = 2; three chunks already need 6, leaving 5 − 6 = −1 for the last.
  EXPECT_EQ(split(cs({5, 4}), {{"num_outputs", std::int64_t{4}}}, 4).error(),
            "op `Split`: cannot split axis extent 5 into 4 parts: the even chunk size 2 leaves a negative final remainder");
  EXPECT_EQ(split(cs({5, 4}), {{"num_outputs", std::int64_t{0}}}, 4).error(), "op `Split`: num_outputs must be positive, got 0");
  // With neither split nor num_outputs, 6 is divided evenly over 3 outputs.
  EXPECT_EQ(axis0(split(cs({6, 4}), {}, 3)), cs({2, 2, 2}));
  // 7 does not divide by 3, so each output's axis is fresh, and exactly 3 symbols are allocated.
  const auto uneven = split(cs({7, 4}), {}, 3);
  EXPECT_TRUE(std::ranges::all_of(axis0(uneven), fresh));
  EXPECT_EQ(uneven.symbols, 3u);
  // Sizes {2,4} give the second output {4,4}; non-split axes keep 4.
  EXPECT_EQ(split(cs({6, 4}), {{"split", std::vector<std::int64_t>{2, 4}}}, 2).type(1), f32(cs({4, 4})).type);
  EXPECT_EQ(split(cs({6, 4}), {{"split", std::vector<std::int64_t>{2, 3}}}, 2).error(),
            "op `Split`: split sizes sum to 5, but axis extent is 6");
  EXPECT_EQ(split(cs({6, 4}), {{"split", std::vector<std::int64_t>{-1, 7}}}, 2).error(),
            "op `Split`: split size at index 0 is negative: -1");
  EXPECT_EQ(split(cs({6, 4}), {{"split", std::vector<std::int64_t>{2, 2, 2}}}, 2).error(),
            "op `Split`: split provides 3 sizes but the node has 2 outputs");
  EXPECT_EQ(split(cs({6, 4}), {{"split", std::vector<std::int64_t>{2, 2, 2}}, {"num_outputs", std::int64_t{3}}}, 3).error(),
            "op `Split`: split input and num_outputs cannot both be specified");
  // Sizes {1,5} come from known contents in input #1.
  EXPECT_EQ(axis0(split(cs({6, 4}), {}, 2, {ints({1, 5})})), cs({1, 5}));
  // A sizes input of known length but unknown contents gives fresh extents.
  EXPECT_TRUE(std::ranges::all_of(axis0(split(cs({6, 4}), {}, 2, {typed(DataType::Int64, cs({2}))})), fresh));
  // A symbolic axis gives a fresh extent even when there is a single output.
  EXPECT_TRUE(std::ranges::all_of(axis0(split({s(1), c(4)}, {}, 1)), fresh));
  // The axis must lie in [-rank, rank).
  EXPECT_EQ(split(cs({6, 4}), {{"axis", std::int64_t{2}}}, 2).error(), "op `Split`: axis 2 is outside [-2, 2)");
  EXPECT_EQ(split({}, {}, 2).error(), "op `Split`: input #0 has invalid rank 0 (input must have rank at least 1)");
  // With num_outputs 2, splitting kMax overflows while the chunk size is computed, and this is
  // reported instead of wrapping.
  EXPECT_EQ(split(cs({kMax, 1}), {{"num_outputs", std::int64_t{2}}}, 2).error(), "op `Split`: split chunk arithmetic overflowed");
}

// Covers Gather shapes and how it picks from known contents, GatherND batch_dims and index-depth
// rules, and the rank rules of Trilu.
TEST(Movement, GatherGatherNDTrilu) {
  const auto g = [](std::vector<ValueFacts> in, std::int64_t axis = 0) {
    return run(infer_gather, "Gather", std::move(in), {{"axis", axis}});
  };
  const auto data = f32(cs({5, 6, 7}));
  // The gathered axis 1 (extent 6) is replaced by the indices shape {2,3}, giving {5,2,3,7}.
  EXPECT_EQ(g({data, typed(DataType::Int64, cs({2, 3}))}, 1).dims(), cs({5, 2, 3, 7}));
  EXPECT_EQ(g({data, typed(DataType::Int64, cs({2, 3}))}, -1).dims(), cs({5, 6, 2, 3}));
  // A rank-0 index removes axis 0, leaving {6,7}.
  EXPECT_EQ(g({data, typed(DataType::Int64, {})}).dims(), cs({6, 7}));
  // Indices of unknown type leave the output's rank unknown (never a scalar index made up); known
  // contents give their shape.
  EXPECT_FALSE(g({data, absent()}).type());
  // Indices with no type but known contents {0,1} take their shape {2} from those contents.
  EXPECT_EQ(g({data, with_data(ValueFacts{}, vec(cs({0, 1})))}).dims(), cs({2, 6, 7}));
  // The axis range is checked even when the indices are absent.
  EXPECT_EQ(g({data, absent()}, 3).error(), "op `Gather`: axis 3 is out of range for rank 3");
  EXPECT_EQ(g({f32({}), absent()}).error(), "op `Gather`: input #0 has invalid rank 0 (Gather data must have rank \u2265 1)");

  const auto b = s(1);
  const auto sq = s(2);
  // Contents {b, sq, 4096}, shaped like the output of a Shape op.
  const auto shape = ints(std::vector<DimExpr>{b, sq, c(4096)});
  // Index -1 wraps to 2 and picks 4096; the scalar index makes the output rank 0.
  const auto last = g({shape, with_data(typed(DataType::Int64, {}), scalar(c(-1)))});
  EXPECT_EQ(last.dims(), std::vector<DimExpr>{});
  EXPECT_EQ(last.data(), scalar(c(4096)));
  EXPECT_EQ(g({shape, ints({0, 1})}).data(), vec({b, sq}));
  // Index 3 is past the three elements; error() reads "ok", so this is not an error, but no
  // contents are given.
  const auto out_of_range = g({shape, with_data(typed(DataType::Int64, {}), scalar(c(3)))});
  EXPECT_EQ(out_of_range.error(), "ok");
  EXPECT_FALSE(out_of_range.data());
  // Gathering rank-2 data along axis 1 gives no contents.
  EXPECT_FALSE(g({with_data(typed(DataType::Int64, cs({1, 3})), vec(cs({1, 2, 3}))), ints({0})}, 1).data());

  const auto nd = [](std::vector<DimExpr> d, std::vector<DimExpr> i, std::int64_t batch = 0) {
    return run(infer_gather_nd, "GatherND", {f32(std::move(d)), typed(DataType::Int64, std::move(i))},
               {{"batch_dims", batch}});
  };
  // Index depth is the last indices extent, 2. Output = indices {2} + data past depth {4} = {2,4}.
  EXPECT_EQ(nd(cs({2, 3, 4}), cs({2, 2})).dims(), cs({2, 4}));
  // A depth of 3 reaches the full data rank, leaving only the indices' leading {2}.
  EXPECT_EQ(nd(cs({2, 3, 4}), cs({2, 3})).dims(), cs({2}));
  EXPECT_EQ(nd(cs({2, 3, 4}), cs({2, 4})).error(),
            "op `GatherND`: batch_dims 0 and index depth 4 are incompatible with data rank 3 and indices rank 2");
  // With batch_dims 1 and depth 1: the batch {2}, then the indices' middle {5}, then the data
  // after 1 + 1 axes {4}.
  EXPECT_EQ(nd(cs({2, 3, 4}), cs({2, 5, 1}), 1).dims(), cs({2, 5, 4}));
  EXPECT_EQ(nd(cs({2, 3, 4}), cs({2, 5, 1}), -1).error(), "op `GatherND`: batch_dims must be non-negative, found -1");
  EXPECT_EQ(nd(cs({2, 3}), cs({2, 1}), 5).error(),
            "op `GatherND`: batch_dims 5 and index depth 1 are incompatible with data rank 2 and indices rank 2");
  // A symbolic index depth is not an error, but no type is inferred.
  EXPECT_EQ(nd(cs({2, 3}), {c(2), s(1)}).error(), "ok");
  EXPECT_FALSE(nd(cs({2, 3}), {c(2), s(1)}).type());
  EXPECT_EQ(nd({}, cs({1})).error(), "op `GatherND`: input #0 has invalid rank 0 (data must have rank at least 1)");

  // Trilu keeps the input shape; an optional k must be rank 0 when present and may be absent.
  EXPECT_EQ(run(infer_trilu, "Trilu", {f32(cs({3, 3}))}).dims(), cs({3, 3}));
  EXPECT_EQ(run(infer_trilu, "Trilu", {f32(cs({4}))}).error(),
            "op `Trilu`: input #0 has invalid rank 1 (input must be a matrix or a batch of matrices)");
  EXPECT_EQ(run(infer_trilu, "Trilu", {f32(cs({3, 3})), typed(DataType::Int64, cs({1}))}).error(),
            "op `Trilu`: input #1 has invalid rank 1 (k must be a scalar)");
  EXPECT_EQ(run(infer_trilu, "Trilu", {f32(cs({3, 3})), absent()}).dims(), cs({3, 3}));
}

// slice_extent(d, start, end, step) returns how many elements a slice of length d keeps, clamping
// out-of-range starts and ends.
TEST(Movement, SliceExtents) {
  struct Case {
    std::int64_t d, start, end, step, expected;
  };
  // With d = 5: end kMax clamps to 5, keeping 5; start 3 above end 1 keeps 0; indices 0, 2, 4 keep
  // 3; start -1 → 4 with end kMin running past index 0 keeps 5; end -6 → -1 keeps 4, 2, 0;
  // kMin/kMax with a kMax step keeps 1 either way; -2 → 3 up to the clamped 5 keeps 2.
  for (const auto& [d, start, end, step, expected] : std::vector<Case>{{5, 0, kMax, 1, 5},
                                                                      {5, 3, 1, 1, 0},
                                                                      {5, 0, 5, 2, 3},
                                                                      {5, -1, kMin, -1, 5},
                                                                      {5, 4, -6, -2, 3},
                                                                      {5, kMin, kMax, kMax, 1},
                                                                      {5, kMax, kMin, kMin, 1},
                                                                      {5, -2, 10, 1, 2}}) {
    EXPECT_EQ(movement::slice_extent(d, start, end, step), expected) << start << ":" << end << ":" << step;
  }
}

// Covers Slice with known and symbolic axes, parameter validation, starts or ends known only by
// length, unknown steps or axes, and opset 9 attributes versus opset 13 inputs.
TEST(Movement, Slice) {
  const auto n = s(5);
  const auto sl = [](std::vector<DimExpr> dims, std::vector<ValueFacts> params, Options o = {}) {
    std::vector<ValueFacts> in{f32(std::move(dims))};
    in.insert(in.end(), params.begin(), params.end());
    return run(infer_slice, "Slice", std::move(in), {}, o);
  };
  // Start 1 and end -1 (→ 9) on axis 0 keep 8; the untouched axis keeps n.
  const auto r1 = sl({c(10), n}, {ints({1}), ints({-1}), ints({0})});
  EXPECT_EQ(r1.dims(), (std::vector<DimExpr>{c(8), n}));
  // Slicing the symbolic axis gives a fresh extent, while axis 0 keeps 10.
  const auto r2 = sl({c(10), n}, {ints({1}), ints({-1}), ints({1})});
  ASSERT_TRUE(r2.type());
  EXPECT_EQ(r2.type()->dims[0], c(10));
  EXPECT_TRUE(fresh(r2.type()->dims[1]));
  // Even 0..kMax over the symbolic axis gives a fresh extent, not n itself.
  EXPECT_TRUE(fresh(sl({n}, {ints({0}), ints({kMax})}).type()->dims[0]));
  EXPECT_EQ(sl(cs({0}), {ints({1}), ints({3})}).dims(), cs({0}));
  // A zero step is rejected even on an empty axis, and on a symbolic one below.
  EXPECT_EQ(sl(cs({0}), {ints({1}), ints({3}), ints({0}), ints({0})}).error(), "op `Slice`: step cannot be 0");
  EXPECT_EQ(sl({n}, {ints({1}), ints({3}), ints({0}), ints({0})}).error(), "op `Slice`: step cannot be 0");
  EXPECT_EQ(sl(cs({4}), {ints({0, 0}), ints({1})}).error(), "op `Slice`: starts and ends lengths differ: 2 != 1");
  EXPECT_EQ(sl(cs({4, 4}), {ints({0}), ints({1}), ints({0, 1})}).error(), "op `Slice`: axes has 2 entries but starts has 1");
  EXPECT_EQ(sl(cs({4}), {ints({0}), ints({1}), ints({0}), ints({1, 1})}).error(),
            "op `Slice`: steps has 2 entries but axes has 1");
  EXPECT_EQ(sl(cs({4, 4}), {ints({0, 0}), ints({1, 1}), ints({0, -2})}).error(), "op `Slice`: axis 0 appears more than once");
  EXPECT_EQ(sl(cs({4, 4}), {ints({0}), ints({1}), ints({2})}).error(), "op `Slice`: axis 2 is out of range for rank 2");
  // Without axes, three starts imply axes 0..2, which is more than rank 2.
  EXPECT_EQ(sl(cs({4, 4}), {ints({0, 0, 0}), ints({1, 1, 1})}).error(), "op `Slice`: 3 implicit axes exceed input rank 2");
  EXPECT_EQ(sl(cs({4, 4}), {typed(DataType::Int64, cs({2, 1})), ints({1})}).error(),
            "op `Slice`: input #1 has invalid rank 2 (input must be a 1-D tensor)");
  // A negative known extent (from an expression) gives a fresh dimension instead of crossing bounds.
  EXPECT_TRUE(fresh(sl(cs({-4}), {ints({0}), ints({2})}).type()->dims[0]));

  // Unknown starts or ends keep the rank; the count of sliced axes comes from the declared length.
  const auto unknown = sl(cs({4, 5, 6}), {typed(DataType::Int64, cs({2})), typed(DataType::Int64, cs({2}))});
  // Two starts of unknown value imply axes 0 and 1; those become fresh and axis 2 keeps 6.
  ASSERT_TRUE(unknown.type());
  EXPECT_TRUE(fresh(unknown.type()->dims[0]) && fresh(unknown.type()->dims[1]));
  EXPECT_EQ(unknown.type()->dims[2], c(6));
  // With an unknown step on axis 1, axis 0 keeps 4 and axis 1 is fresh.
  const auto steps_unknown = sl(cs({4, 5}), {ints({0}), ints({2}), ints({1}), typed(DataType::Int64, cs({1}))});
  EXPECT_EQ(steps_unknown.type()->dims[0], c(4));
  EXPECT_TRUE(fresh(steps_unknown.type()->dims[1]));
  // With unknown axes, any dimension could be sliced, so every one becomes fresh.
  const auto axes_unknown = sl(cs({4, 5}), {ints({0}), ints({2}), typed(DataType::Int64, cs({1}))});
  EXPECT_TRUE(std::ranges::all_of(axes_unknown.type()->dims, fresh));

  // Opset 9 reads attributes; inputs in their place keep only the rank.
  Attrs attrs{{"starts", std::vector<std::int64_t>{1}}, {"ends", std::vector<std::int64_t>{3}}};
  // At opset 9, starts 1 and ends 3 from attributes keep 2 of the 4.
  EXPECT_EQ(run(infer_slice, "Slice", {f32(cs({4, 5}))}, attrs, {.opset = 9}).dims(), cs({2, 5}));
  // At opset 9, inputs given in place of attributes are not read as values: the rank is kept, axis
  // 0 is fresh and axis 1 stays 5.
  const auto v9 = sl(cs({4, 5}), {ints({1}), ints({3})}, {.opset = 9});
  EXPECT_TRUE(fresh(v9.type()->dims[0]));
  EXPECT_EQ(v9.type()->dims[1], c(5));
  EXPECT_TRUE(std::ranges::all_of(run(infer_slice, "Slice", {f32(cs({4, 5}))}, {}, {.opset = 9}).type()->dims, fresh));
  // At opset 13, the attributes are not read, so the sliced axis is fresh.
  EXPECT_TRUE(fresh(run(infer_slice, "Slice", {f32(cs({4}))}, attrs, {.opset = 13}).type()->dims[0]));
}

// Slicing a 1-D tensor with known contents carries the selected elements into the result.
TEST(Movement, SliceShapeData) {
  const auto a = s(1), b = s(2), cc = s(3), d = s(4);
  const auto x = with_data(typed(DataType::Int64, cs({4})), vec({a, b, cc, d}));
  struct Case {
    std::vector<ValueFacts> params;
    std::optional<ShapeData> expected;
  };
  // 1..3 keeps {b, cc}; -2 → 2 with 1000 clamped to 4 keeps {cc, d}; 3..1 keeps nothing. With the
  // step of 2 or the axes input -1 given here, the result has no contents.
  for (const auto& [params, expected] : std::vector<Case>{
           {{ints({1}), ints({3})}, vec({b, cc})},
           {{ints({-2}), ints({1000})}, vec({cc, d})},
           {{ints({3}), ints({1})}, vec({})},
           {{ints({0}), ints({4}), ints({0}), ints({2})}, std::nullopt},
           {{ints({0}), ints({2}), ints({-1})}, std::nullopt},
       }) {
    std::vector<ValueFacts> in{x};
    in.insert(in.end(), params.begin(), params.end());
    const auto r = run(infer_slice, "Slice", in);
    // Every case still infers a type, whether or not contents come through.
    EXPECT_TRUE(r.type());
    EXPECT_EQ(r.data(), expected);
  }
}

// Covers Expand broadcasting against a target shape given as contents, and Transpose with default,
// explicit and negative permutations.
TEST(Movement, ExpandTranspose) {
  const auto n = s(3);
  const auto m = s(2);
  const auto ex = [](std::vector<DimExpr> dims, ValueFacts target) {
    return run(infer_expand, "Expand", {f32(std::move(dims)), std::move(target)});
  };
  // Aligned from the right, {_,3,1} meets {2,1,4}: 3 with 1 gives 3 and 1 with 4 gives 4, so the
  // result is {2,3,4}.
  EXPECT_EQ(ex(cs({3, 1}), ints({2, 1, 4})).dims(), cs({2, 3, 4}));
  // A shorter target {4} aligns with the last axis: {3,1} becomes {3,4}.
  EXPECT_EQ(ex(cs({3, 1}), ints({4})).dims(), cs({3, 4}));
  // 3 and 2 are both known and neither is 1; the axis in the message is 0.
  EXPECT_EQ(ex(cs({3, 1}), ints({2, 4})).error(), "op `Expand`: incompatible broadcast dims 3 and 2 at axis 0");
  // n meets 1 and stays n; 1 meets 7 and becomes 7.
  EXPECT_EQ(ex({n, c(1)}, ints({1, 7})).dims(), (std::vector<DimExpr>{n, c(7)}));
  // Two different symbols: either may be 1, so the extent is neither.
  const auto two_symbols = ex({n, c(1)}, ints(std::vector<DimExpr>{m, c(7)}));
  ASSERT_TRUE(two_symbols.type());
  EXPECT_TRUE(fresh(two_symbols.type()->dims[0]));
  EXPECT_EQ(two_symbols.type()->dims[1], c(7));
  // A known 5 against n gives 5.
  EXPECT_EQ(ex({n, c(1)}, ints({5, 7})).dims(), cs({5, 7}));
  EXPECT_EQ(ex(cs({3}), ints({2, -1})).error(), "op `Expand`: target extent -1 is outside 0..=isize::MAX");
  EXPECT_EQ(ex(cs({3}), with_data(typed(DataType::Int64, cs({1, 1})), vec(cs({3})))).error(),
            "op `Expand`: input #1 has invalid rank 2 (input must be a 1-D tensor)");
  // An empty target keeps the input shape, including a rank-0 input.
  EXPECT_EQ(ex(cs({3}), ints(std::vector<DimExpr>{})).dims(), cs({3}));
  EXPECT_EQ(ex({}, ints(std::vector<DimExpr>{})).dims(), std::vector<DimExpr>{});
  // A target of known length but unknown contents gives no type.
  EXPECT_FALSE(ex(cs({3}), typed(DataType::Int64, cs({1}))).type());

  const auto tr = [](std::vector<DimExpr> dims, std::optional<std::vector<std::int64_t>> perm) {
    Attrs attrs;
    if (perm) attrs.emplace_back("perm", *perm);
    return run(infer_transpose, "Transpose", {f32(std::move(dims))}, attrs);
  };
  // With no perm, the axes are reversed.
  EXPECT_EQ(tr(cs({2, 3, 4}), std::nullopt).dims(), cs({4, 3, 2}));
  EXPECT_EQ(tr(cs({2, 3, 4}), std::vector<std::int64_t>{0, 2, 1}).dims(), cs({2, 4, 3}));
  // -1 normalises to 2, so the perm is {2,0,1}, giving {4,2,3}.
  EXPECT_EQ(tr(cs({2, 3, 4}), std::vector<std::int64_t>{-1, 0, 1}).dims(), cs({4, 2, 3}));
  EXPECT_EQ(tr(cs({2, 3, 4}), std::vector<std::int64_t>{0, 3, 1}).error(), "op `Transpose`: axis 3 is out of range for rank 3");
  EXPECT_EQ(tr(cs({2, 3, 4}), std::vector<std::int64_t>{0, 1}).error(), "op `Transpose`: perm length 2 != rank 3");
  EXPECT_EQ(tr(cs({2, 3, 4}), std::vector<std::int64_t>{0, 0, 1}).error(),
            "op `Transpose`: perm must contain each axis exactly once");
  EXPECT_EQ(tr({}, std::nullopt).dims(), std::vector<DimExpr>{});
}

// Shape -> Gather -> Unsqueeze -> Concat -> Reshape, the way exported attention graphs split
// heads: the target shape is built from the input's own symbolic dimensions.
TEST(Movement, ShapeChainGivesReshapeExactDimensions) {
  // The initializers zero, one, axes and heads hold 0, 1, [0] and [8, -1]. Shape gives [batch,
  // seq, 512]; the two Gathers pick batch and seq; Unsqueeze makes each a [1] tensor; Concat gives
  // [batch, seq, 8, -1]. Reshape then solves -1 = 512 / 8 = 64, because batch and seq cancel.
  const auto text = ::corvane::onnx::testing::model_text(
      "node { input: \"x\" output: \"shape\" op_type: \"Shape\" } "
      "node { input: \"shape\" input: \"zero\" output: \"batch\" op_type: \"Gather\" attribute { name: \"axis\" i: 0 type: INT } } "
      "node { input: \"shape\" input: \"one\" output: \"seq\" op_type: \"Gather\" attribute { name: \"axis\" i: 0 type: INT } } "
      "node { input: \"batch\" input: \"axes\" output: \"b1\" op_type: \"Unsqueeze\" } "
      "node { input: \"seq\" input: \"axes\" output: \"s1\" op_type: \"Unsqueeze\" } "
      "node { input: \"b1\" input: \"s1\" input: \"heads\" output: \"target\" op_type: \"Concat\" attribute { name: \"axis\" i: 0 type: INT } } "
      "node { input: \"x\" input: \"target\" output: \"y\" op_type: \"Reshape\" } "
      "initializer { name: \"zero\" data_type: 7 int64_data: 0 } "
      "initializer { name: \"one\" data_type: 7 int64_data: 1 } "
      "initializer { name: \"axes\" data_type: 7 dims: 1 int64_data: 0 } "
      "initializer { name: \"heads\" data_type: 7 dims: 2 int64_data: 8 int64_data: -1 } "
      "input { name: \"x\" type { tensor_type { elem_type: 1 shape { dim { dim_param: \"batch\" } "
      "dim { dim_param: \"seq\" } dim { dim_value: 512 } } } } } "
      "output { name: \"y\" }");
  const auto model = ::corvane::onnx::testing::model_proto(text);
  auto built = loader::graph_builder::build_graph(model);
  // If the graph cannot be built, the builder's error is printed.
  ASSERT_TRUE(built) << built.error().to_string();
  ir::Graph graph = std::move(built->graph);
  // Initializer data is loaded with "." as the base directory and stored on the graph, so the
  // handlers see the values of zero, one, axes and heads.
  auto store = loader::weights::load_external_data(model, ".", built->scope);
  ASSERT_TRUE(store);
  for (const auto& [id, data] : store->initializers) graph.set_initializer(id, data);
  // The opset map is built from the graph's own opset imports.
  const OpsetMap opset(graph.opset_imports.begin(), graph.opset_imports.end());
  const auto report = infer_shapes(HandlerRegistry::with_defaults(), graph, opset, false);
  ASSERT_TRUE(report) << report.error().to_string();
  const ir::Value* x = nullptr;
  const ir::Value* y = nullptr;
  // Slots may be empty, so each one is checked before its name is read.
  for (const auto& slot : graph.values.slots) {
    if (slot && slot->name == "x") x = &*slot;
    if (slot && slot->name == "y") y = &*slot;
  }
  ASSERT_TRUE(x && y);
  EXPECT_EQ(y->dtype, DataType::Float32);
  ASSERT_EQ(y->dims.size(), 4u);
  // y's first two dimensions are x's own, not fresh ones, which shows that the symbols pass
  // through the whole chain.
  EXPECT_EQ(y->dims[0], x->dims[0]);
  EXPECT_EQ(y->dims[1], x->dims[1]);
  // 8 comes from heads, and 64 = 512 / 8.
  EXPECT_EQ(y->dims[2], ir::Dim::known(8));
  EXPECT_EQ(y->dims[3], ir::Dim::known(64));
}

}  // namespace
}  // namespace corvane::onnx::shape_inference

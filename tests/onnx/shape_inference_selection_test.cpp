// ArgMax/ArgMin, TopK, NonZero, NonMaxSuppression, OneHot and Compress shape handlers.

#include "shape_handler_fixture.h"

namespace corvane::onnx::shape_inference::testing {
namespace {

// ArgMax/ArgMin always yield Int64 indices; with a rank-3 input, axis -1 normalises to 2, so that
// axis becomes 1 under the default keepdims and is dropped when keepdims is the integer 0.
TEST(Selection, ArgReduce) {
  const auto x = typed(DataType::Float32, cs({2, 3, 4}));
  EXPECT_EQ(run(selection::infer_arg_reduce, {"ArgMax", {x}, {{"axis", std::int64_t{-1}}}}).type(),
            (InferredType{cs({2, 3, 1}), DataType::Int64}));
  EXPECT_EQ(run(selection::infer_arg_reduce, {"ArgMax", {x}, {{"axis", std::int64_t{-1}}, {"keepdims", std::int64_t{0}}}}).type(),
            (InferredType{cs({2, 3}), DataType::Int64}));
  // A keepdims given as a float rather than an integer still keeps the reduced axis, and with no
  // axis attribute axis 0 is the one reduced: {2, 3, 4} becomes {1, 3, 4}.
  EXPECT_EQ(run(selection::infer_arg_reduce, {"ArgMax", {x}, {{"keepdims", 0.0f}}}).type(),
            (InferredType{cs({1, 3, 4}), DataType::Int64}));
  // For rank 3 the accepted axes run from -3 to 2, so both -4 and 3 are rejected, and the message
  // carries the op name, the axis as given and the rank.
  EXPECT_EQ(run(selection::infer_arg_reduce, {"ArgMin", {x}, {{"axis", std::int64_t{-4}}}}).error(),
            "op `ArgMin`: axis -4 is out of range for rank 3");
  EXPECT_EQ(run(selection::infer_arg_reduce, {"ArgMax", {x}, {{"axis", std::int64_t{3}}}}).error(),
            "op `ArgMax`: axis 3 is out of range for rank 3");
  // A rank-0 input is not an error ("ok"), yet the handler gives no type, so the output stays
  // unknown.
  const auto scalar = run(selection::infer_arg_reduce, {"ArgMax", {typed(DataType::Float32, {})}});
  EXPECT_EQ(scalar.error(), "ok");
  EXPECT_FALSE(scalar.type());
}

// TopK replaces the selected axis (the last one here) with K; output 0 keeps the input element
// type and output 1 holds Int64 indices.
TEST(Selection, TopK) {
  const auto x = typed(DataType::Float16, {s(1), c(100)});
  const auto known = run(selection::infer_topk, {"TopK", {x, int_vector(cs({5}))}, {}, 2});
  EXPECT_EQ(known.type(0), (InferredType{{s(1), c(5)}, DataType::Float16}));
  EXPECT_EQ(known.type(1), (InferredType{{s(1), c(5)}, DataType::Int64}));
  // A rank-0 K works like the one-element vector above: K = 7 turns {s(1), 100} into {s(1), 7}.
  EXPECT_EQ(run(selection::infer_topk, {"TopK", {x, int_scalar(7)}, {}, 2}).type(0)->dims, (std::vector{s(1), c(7)}));
  // Each of these K inputs yields no usable constant: a typed tensor without contents, a negative
  // value, a symbolic entry, or two entries. In every case exactly one fresh symbol is made, and
  // both outputs share it on the selected axis.
  for (const auto& k : {typed(DataType::Int64, cs({1})), int_vector(cs({-1})), int_vector({s(4)}), int_vector(cs({1, 2}))}) {
    const auto r = run(selection::infer_topk, {"TopK", {x, k}, {}, 2});
    ASSERT_EQ(r.symbols.size(), 1u);
    EXPECT_EQ(r.type(0), (InferredType{{s(1), r.fresh(0)}, DataType::Float16}));
    EXPECT_EQ(r.type(1), (InferredType{{s(1), r.fresh(0)}, DataType::Int64}));
  }
  // The older form takes K from an attribute instead of a second input; K = 0 is accepted and
  // gives an empty axis.
  EXPECT_EQ(run(selection::infer_topk_v1, {"TopK", {x}, {{"k", std::int64_t{0}}}, 2}).type(1),
            (InferredType{{s(1), c(0)}, DataType::Int64}));
  // With axis 0 it is the symbolic first dimension that K = 3 replaces, while the 100 is kept.
  EXPECT_EQ(run(selection::infer_topk_v1, {"TopK", {x}, {{"k", std::int64_t{3}}, {"axis", std::int64_t{0}}}, 2}).type(0)->dims,
            (std::vector{c(3), c(100)}));
  // The axis is checked before a symbol is spent on K.
  const auto bad = run(selection::infer_topk, {"TopK", {x, ValueFacts{}}, {{"axis", std::int64_t{2}}}, 2});
  // Axis 2 is one past the last valid axis of the rank-2 input, and K here has neither a type nor
  // contents.
  EXPECT_EQ(bad.error(), "op `TopK`: axis 2 is out of range for rank 2");
  EXPECT_TRUE(bad.symbols.empty());
}

TEST(Selection, DataDependentLengths) {
  // NonZero gives a {rank, count} Int64 tensor. A rank-2 input leads with 2 and a rank-0 input
  // leads with 0, while the count depends on the data and so is always a fresh symbol.
  const auto nz = run(selection::infer_nonzero, {"NonZero", {typed(DataType::Float32, cs({3, 4}))}});
  EXPECT_EQ(nz.type(), (InferredType{{c(2), nz.fresh(0)}, DataType::Int64}));
  const auto nz0 = run(selection::infer_nonzero, {"NonZero", {typed(DataType::Float32, {})}});
  EXPECT_EQ(nz0.type(), (InferredType{{c(0), nz0.fresh(0)}, DataType::Int64}));
  // Even with inputs that carry no facts, NonMaxSuppression gets rank 2, with a fresh row count
  // and 3 entries per row.
  const auto nms = run(selection::infer_non_max_suppression, {"NonMaxSuppression", {ValueFacts{}, ValueFacts{}}});
  EXPECT_EQ(nms.type(), (InferredType{{nms.fresh(0), c(3)}, DataType::Int64}));
  const auto x = typed(DataType::Float32, cs({4, 5}));
  // With no axis, Compress flattens its input, so the output is 1-D with a fresh length whatever
  // the condition's length (symbolic here).
  const auto flat = run(selection::infer_compress, {"Compress", {x, typed(DataType::Bool, {s(3)})}});
  EXPECT_EQ(flat.type(), (InferredType{{flat.fresh(0)}, DataType::Float32}));
  // With axis 1, only that axis becomes fresh and the other extent (4) is kept; a condition of
  // length 9 against extent 5 still passes.
  const auto ax = run(selection::infer_compress, {"Compress", {x, typed(DataType::Bool, cs({9}))}, {{"axis", std::int64_t{1}}}});
  EXPECT_EQ(ax.type(), (InferredType{{c(4), ax.fresh(0)}, DataType::Float32}));
  // For a rank-2 input the accepted range is [-2, 2); a condition of any rank other than 1 is
  // rejected even when no axis is given.
  EXPECT_EQ(run(selection::infer_compress, {"Compress", {x, typed(DataType::Bool, cs({4}))}, {{"axis", std::int64_t{2}}}}).error(),
            "op `Compress`: axis 2 is outside [-2, 2)");
  EXPECT_EQ(run(selection::infer_compress, {"Compress", {x, typed(DataType::Bool, cs({2, 2}))}}).error(),
            "op `Compress`: input #1 has invalid rank 2 (condition must be rank 1)");
}

// OneHot inserts a depth-sized axis into the indices shape. With rank-2 indices the output has
// rank 3, so axes run over [-3, 3); -1 appends the axis (the default) and -3 normalises to 0.
TEST(Selection, OneHot) {
  const auto indices = typed(DataType::Int64, {s(1), s(2)});
  const auto values = typed(DataType::Float16, cs({2}));
  const auto depth = int_scalar(32000);
  // Builds a OneHot call around the fixed rank-2 indices, so each check only varies depth, values
  // and attributes.
  const auto oh = [&](ValueFacts d, ValueFacts v, Attrs attrs = {}) {
    return run(selection::infer_one_hot, {"OneHot", {indices, std::move(d), std::move(v)}, std::move(attrs)});
  };
  EXPECT_EQ(oh(depth, values).type(), (InferredType{{s(1), s(2), c(32000)}, DataType::Float16}));
  EXPECT_EQ(oh(depth, values, {{"axis", std::int64_t{0}}}).type()->dims, (std::vector{c(32000), s(1), s(2)}));
  EXPECT_EQ(oh(depth, values, {{"axis", std::int64_t{-1}}}).type()->dims, (std::vector{s(1), s(2), c(32000)}));
  EXPECT_EQ(oh(depth, values, {{"axis", std::int64_t{-3}}}).type()->dims, (std::vector{c(32000), s(1), s(2)}));
  EXPECT_EQ(oh(depth, values, {{"axis", std::int64_t{3}}}).error(), "op `OneHot`: axis 3 is outside [-3, 3)");
  EXPECT_EQ(oh(depth, values, {{"axis", std::int64_t{-4}}}).error(), "op `OneHot`: axis -4 is outside [-3, 3)");
  // A one-element vector serves as a scalar (ONNX Runtime accepts it); a longer one or a matrix does not.
  EXPECT_EQ(oh(int_vector(cs({7})), values).type(), (InferredType{{s(1), s(2), c(7)}, DataType::Float16}));
  EXPECT_EQ(oh(int_vector(cs({7, 8})), values).error(), "op `OneHot`: input #1 has invalid rank 1 (depth must be a scalar)");
  EXPECT_EQ(oh(typed(DataType::Int64, cs({1, 1})), values).error(),
            "op `OneHot`: input #1 has invalid rank 2 (depth must be a scalar)");
  // A depth of 0 is rejected; the depth must be a positive constant before it can become a
  // dimension.
  EXPECT_EQ(oh(int_scalar(0), values).error(), "op `OneHot`: depth must be positive, found 0");
  // Values must be rank 1 with exactly two entries; a known wrong length (3) is an error, but a
  // symbolic length (s(9)) cannot be checked and passes.
  EXPECT_EQ(oh(depth, typed(DataType::Float32, cs({2, 1}))).error(),
            "op `OneHot`: input #2 has invalid rank 2 (values must be a rank-1 tensor of length 2)");
  EXPECT_EQ(oh(depth, typed(DataType::Float32, cs({3}))).error(), "op `OneHot`: values length must be 2, found 3");
  EXPECT_EQ(oh(depth, typed(DataType::Float32, {s(9)})).error(), "ok");
  // A depth typed but without contents gets a fresh symbol, while a depth whose single entry is
  // the symbol s(5) puts that same symbol on the new axis.
  const auto unknown_depth = oh(typed(DataType::Int64, {}), values);
  EXPECT_EQ(unknown_depth.type()->dims, (std::vector{s(1), s(2), unknown_depth.fresh(0)}));
  const auto sym_depth = oh(with_data(typed(DataType::Int64, {}), ShapeData::scalar(DataType::Int64, s(5))), values);
  EXPECT_EQ(sym_depth.type()->dims, (std::vector{s(1), s(2), s(5)}));
  // Without the values input there is no error and no type: the element type comes only from
  // values.
  const auto two = run(selection::infer_one_hot, {"OneHot", {indices, depth}});
  EXPECT_EQ(two.error(), "ok");
  EXPECT_FALSE(two.type());
}

}  // namespace
}  // namespace corvane::onnx::shape_inference::testing

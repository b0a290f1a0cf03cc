// The data-operator and elementwise shape handlers, called through an inference context.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "onnx/shape_inference/context.h"
#include "onnx/shape_inference/handlers/handlers.h"

namespace corvane::onnx::shape_inference {
namespace {

using ir::DataType;

// c makes a constant dim, s a symbol by id, and cs a list of constant dims.
DimExpr c(std::int64_t n) { return DimExpr::constant(n); }
DimExpr s(std::uint32_t id) { return DimExpr::symbol(ir::SymbolId{id}); }
std::vector<DimExpr> cs(std::initializer_list<std::int64_t> v) {
  std::vector<DimExpr> out;
  for (auto x : v) out.push_back(c(x));
  return out;
}
// typed gives a value a type and no shape data. with_data and data_only attach shared, immutable
// shape data, with or without a type.
ValueFacts typed(DataType t, std::vector<DimExpr> dims) { return ValueFacts{InferredType{std::move(dims), t}, {}}; }
ValueFacts with_data(ValueFacts f, ShapeData d) {
  f.data = std::make_shared<const ShapeData>(std::move(d));
  return f;
}
ValueFacts data_only(ShapeData d) { return ValueFacts{{}, std::make_shared<const ShapeData>(std::move(d))}; }
// Shape data built by vec and scalar is Int64.
ShapeData vec(std::vector<DimExpr> v) { return ShapeData::vector(DataType::Int64, std::move(v)); }
ShapeData scalar(DimExpr v) { return ShapeData::scalar(DataType::Int64, std::move(v)); }

// Builds an inline tensor from dtype, dims and raw bytes; the raw buffer is shared.
ir::TensorData tensor(DataType t, std::vector<std::uint64_t> dims, std::vector<std::uint8_t> raw) {
  ir::TensorData::Inline in;
  in.dtype = t;
  in.dims = std::move(dims);
  in.raw = std::make_shared<const std::vector<std::uint8_t>>(std::move(raw));
  return ir::TensorData{std::move(in)};
}
// Copies v's eight bytes in host byte order into a byte vector, for use as a tensor's raw
// contents.
std::vector<std::uint8_t> le64(std::int64_t v) {
  std::vector<std::uint8_t> out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}

// Holds either the handler's outputs or its error, plus how many fresh symbols it created.
struct Run {
  std::expected<std::vector<ValueFacts>, ShapeInferenceError> outputs;
  std::size_t symbols = 0;
};

// Builds a node with the given op and attributes and runs the handler against a fresh symbol
// allocator, with the default domain at opset 21. `outputs` sets how many output slots the context
// has, and `strict` turns broadcast conflicts into errors.
Run run(HandlerResult (*handler)(InferenceContext&), std::string op, std::vector<ValueFacts> inputs,
        std::vector<std::pair<std::string, ir::Attribute>> attrs = {}, std::size_t outputs = 1,
        bool strict = false) {
  ir::Node node;
  node.op_type = std::move(op);
  for (auto& [k, v] : attrs) node.attributes.emplace(k, std::move(v));
  const OpsetMap opset{{"", 21}};
  SymbolAllocator symbols;
  InferenceContext ctx(node, std::move(inputs), outputs, opset, symbols, strict);
  // The symbol count is returned even on failure, so tests can see what the handler allocated
  // before it failed.
  if (auto ok = handler(ctx); !ok) return {std::unexpected(ok.error()), symbols.created().size()};
  return {std::move(ctx).into_outputs(), symbols.created().size()};
}

// These helpers read only output 0. They return nullopt, or "ok" for error, when the handler
// failed or set nothing.
std::optional<InferredType> type0(const Run& r) { return r.outputs ? (*r.outputs)[0].type : std::nullopt; }
std::optional<ShapeData> data0(const Run& r) {
  return r.outputs && (*r.outputs)[0].data ? std::optional(*(*r.outputs)[0].data) : std::nullopt;
}
std::string error(const Run& r) { return r.outputs ? "ok" : r.outputs.error().to_string(); }

TEST(DataOps, ShapeSelectsAndCarriesSymbols) {
  const auto x = typed(DataType::Float32, {c(2), s(9), c(4), c(5)});
  struct Case {
    std::optional<std::int64_t> start, end;
    std::vector<DimExpr> expected;
  };
  // start and end are clamped to the rank after negative values are counted from the back. For
  // example, -10 clamps to 0, end 10 clamps to 4, and 1..-1 keeps dims 1 and 2. A start at or past
  // the end yields an empty selection.
  for (const auto& [start, end, expected] : std::vector<Case>{
           {std::nullopt, std::nullopt, {c(2), s(9), c(4), c(5)}},
           {-1, std::nullopt, {c(5)}},
           {2, 1, {}},
           {std::nullopt, 10, {c(2), s(9), c(4), c(5)}},
           {-10, 2, {c(2), s(9)}},
           {1, -1, {s(9), c(4)}},
           {0, -10, {}},
           {10, 20, {}}}) {
    std::vector<std::pair<std::string, ir::Attribute>> attrs;
    if (start) attrs.emplace_back("start", *start);
    if (end) attrs.emplace_back("end", *end);
    const auto r = run(data_ops::infer_shape, "Shape", {x}, attrs);
    // The output is always a 1-D Int64 tensor whose length is the number of selected dims. Its
    // data holds those dims, symbols included.
    EXPECT_EQ(type0(r), (InferredType{{c(static_cast<std::int64_t>(expected.size()))}, DataType::Int64}));
    EXPECT_EQ(data0(r), vec(expected));
  }
  EXPECT_FALSE(type0(run(data_ops::infer_shape, "Shape", {ValueFacts{}})));
  // "start" of another kind counts as absent.
  EXPECT_EQ(data0(run(data_ops::infer_shape, "Shape", {x}, {{"start", 1.5f}})), vec({c(2), s(9), c(4), c(5)}));
}

TEST(DataOps, SizeProductsAndOverflow) {
  // A rank-0 input has one element.
  EXPECT_EQ(data0(run(data_ops::infer_size, "Size", {typed(DataType::Float32, {})})), scalar(c(1)));
  // A symbolic count is kept as a product expression, here 8·s4, in a scalar Int64.
  const auto sym = run(data_ops::infer_size, "Size", {typed(DataType::Float32, {s(4), c(8)})});
  EXPECT_EQ(type0(sym), (InferredType{{}, DataType::Int64}));
  EXPECT_EQ(data0(sym), scalar(DimExpr::mul(c(8), s(4))));
  // 2^62·4 = 2^64 overflows, and a negative extent is reported with the same message.
  EXPECT_EQ(error(run(data_ops::infer_size, "Size", {typed(DataType::Float32, cs({1LL << 62, 4}))})),
            "op `Size`: input element count exceeds isize::MAX");
  EXPECT_EQ(error(run(data_ops::infer_size, "Size", {typed(DataType::Float32, cs({-1, 4}))})),
            "op `Size`: input element count exceeds isize::MAX");
  // With a symbol the count is not checked, and an overflowing product is the unknown dimension.
  EXPECT_TRUE(data0(run(data_ops::infer_size, "Size", {typed(DataType::Float32, {c(1LL << 62), c(4), s(1)})}))
                  ->values[0]
                  .is_unknown());
}

TEST(DataOps, ConstantAttributes) {
  using Attrs = std::vector<std::pair<std::string, ir::Attribute>>;
  // When both value and value_int are given, the result comes from value's tensor.
  const auto r1 = run(data_ops::infer_constant, "Constant",
                      {}, Attrs{{"value", tensor(DataType::Int64, {1}, le64(42))}, {"value_int", std::int64_t{3}}});
  EXPECT_EQ(type0(r1), (InferredType{cs({1}), DataType::Int64}));
  EXPECT_EQ(data0(r1), vec(cs({42})));
  // A Float32 tensor gives a type but no shape data.
  const auto r2 = run(data_ops::infer_constant, "Constant", {}, Attrs{{"value", tensor(DataType::Float32, {2, 3}, std::vector<std::uint8_t>(24))}});
  EXPECT_EQ(type0(r2), (InferredType{cs({2, 3}), DataType::Float32}));
  EXPECT_FALSE(data0(r2));
  EXPECT_EQ(data0(run(data_ops::infer_constant, "Constant", {}, Attrs{{"value_int", std::int64_t{-7}}})), scalar(c(-7)));
  // An empty value_ints gives a length-0 vector with empty data.
  const auto ints = run(data_ops::infer_constant, "Constant", {}, Attrs{{"value_ints", std::vector<std::int64_t>{}}});
  EXPECT_EQ(type0(ints), (InferredType{cs({0}), DataType::Int64}));
  EXPECT_EQ(data0(ints), vec({}));
  // The output type follows the attribute name: value_float still gives a Float32 scalar even
  // though its payload is a string.
  const auto vf = run(data_ops::infer_constant, "Constant", {}, Attrs{{"value_float", std::string("x")}});
  EXPECT_EQ(type0(vf), (InferredType{{}, DataType::Float32}));
  EXPECT_EQ(type0(run(data_ops::infer_constant, "Constant", {}, Attrs{{"value_floats", std::vector<float>{1, 2}}})),
            (InferredType{cs({2}), DataType::Float32}));
  // value_string gives no type.
  EXPECT_FALSE(type0(run(data_ops::infer_constant, "Constant", {}, Attrs{{"value_string", std::string("a")}})));
}

TEST(DataOps, ConstantOfShape) {
  using Attrs = std::vector<std::pair<std::string, ir::Attribute>>;
  // The fill value is a one-element Int64 tensor holding 7.
  const Attrs seven{{"value", tensor(DataType::Int64, {1}, le64(7))}};
  const auto shape = [](std::vector<DimExpr> v) {
    const auto n = static_cast<std::int64_t>(v.size());
    return with_data(typed(DataType::Int64, cs({n})), vec(std::move(v)));
  };
  // Shape [3] filled with 7 gives data [7, 7, 7].
  const auto r = run(data_ops::infer_constant_of_shape, "ConstantOfShape", {shape(cs({3}))}, seven);
  EXPECT_EQ(type0(r), (InferredType{cs({3}), DataType::Int64}));
  EXPECT_EQ(data0(r), vec(std::vector<DimExpr>(3, c(7))));
  // A matrix has no shape data: its contents are recorded only for values of rank 0 or 1.
  const auto matrix = run(data_ops::infer_constant_of_shape, "ConstantOfShape", {shape(cs({2, 3}))}, seven);
  EXPECT_EQ(type0(matrix), (InferredType{cs({2, 3}), DataType::Int64}));
  EXPECT_FALSE(data0(matrix));
  // A symbolic extent makes the element count unknown, so no data is recorded.
  const auto sym = run(data_ops::infer_constant_of_shape, "ConstantOfShape", {shape({c(2), s(3)})}, seven);
  EXPECT_EQ(type0(sym), (InferredType{{c(2), s(3)}, DataType::Int64}));
  EXPECT_FALSE(data0(sym));
  EXPECT_FALSE(data0(run(data_ops::infer_constant_of_shape, "ConstantOfShape", {shape(cs({40, 40}))}, seven)));
  // Without a value attribute the output is Float32 and carries no data.
  const auto plain = run(data_ops::infer_constant_of_shape, "ConstantOfShape", {shape(cs({2}))});
  EXPECT_EQ(type0(plain), (InferredType{cs({2}), DataType::Float32}));
  EXPECT_FALSE(data0(plain));
  // An empty shape gives a scalar, whose data is the fill value itself.
  const auto empty = run(data_ops::infer_constant_of_shape, "ConstantOfShape", {shape({})}, seven);
  EXPECT_EQ(type0(empty), (InferredType{{}, DataType::Int64}));
  EXPECT_EQ(data0(empty), scalar(c(7)));
  // A shape input with a type but no data leaves the output untyped.
  EXPECT_FALSE(type0(run(data_ops::infer_constant_of_shape, "ConstantOfShape", {typed(DataType::Int64, cs({3}))}, seven)));
  EXPECT_EQ(error(run(data_ops::infer_constant_of_shape, "ConstantOfShape", {typed(DataType::Int64, cs({3, 1}))})),
            "op `ConstantOfShape`: input #0 has invalid rank 2 (shape input must be a 1-D tensor)");
  // Each extent must lie in 0..=isize::MAX.
  EXPECT_EQ(error(run(data_ops::infer_constant_of_shape, "ConstantOfShape", {shape(cs({2, -3}))})),
            "op `ConstantOfShape`: shape extent -3 is outside 0..=isize::MAX");
  // With no inputs at all the handler succeeds and sets nothing.
  EXPECT_EQ(error(run(data_ops::infer_constant_of_shape, "ConstantOfShape", {})), "ok");
}

TEST(DataOps, CastCastLikeIdentity) {
  using Attrs = std::vector<std::pair<std::string, ir::Attribute>>;
  ShapeData i32 = ShapeData::vector(DataType::Int32, cs({2, 3}));
  const auto in = with_data(typed(DataType::Int32, cs({2})), i32);
  // The data follows the cast: Int32 [2, 3] becomes Int64 [2, 3].
  const auto r = run(data_ops::infer_cast, "Cast", {in}, Attrs{{"to", std::int64_t{7}}});
  EXPECT_EQ(type0(r), (InferredType{cs({2}), DataType::Int64}));
  EXPECT_EQ(data0(r), vec(cs({2, 3})));
  EXPECT_FALSE(data0(run(data_ops::infer_cast, "Cast", {in}, Attrs{{"to", std::int64_t{1}}})));
  // A `to` of 2^32+7 still selects Int64, the same type as 7.
  EXPECT_EQ(type0(run(data_ops::infer_cast, "Cast", {in}, Attrs{{"to", std::int64_t{(1LL << 32) + 7}}}))->dtype,
            DataType::Int64);
  for (const std::int64_t bad : {0LL, 27LL, -1LL}) {
    EXPECT_EQ(error(run(data_ops::infer_cast, "Cast", {in}, Attrs{{"to", bad}})),
              "op `Cast`: unknown target dtype " + std::to_string(bad));
  }
  EXPECT_EQ(error(run(data_ops::infer_cast, "Cast", {in}, Attrs{{"to", 7.0f}})),
            "op `Cast`: attribute `to` is missing or has the wrong type");
  // Values the target type cannot hold are not carried, and Bool folds to 0 and 1.
  EXPECT_FALSE(data0(run(data_ops::infer_cast, "Cast", {data_only(vec(cs({300})))}, Attrs{{"to", std::int64_t{2}}})));
  EXPECT_EQ(data0(run(data_ops::infer_cast, "Cast", {data_only(vec(cs({0, 5})))}, Attrs{{"to", std::int64_t{9}}}))->values,
            cs({0, 1}));
  // Float contents are truncated toward zero, as the cast does.
  ShapeData floats{{2}, {}, std::vector<double>{2.7, -1.5}, DataType::Float32};
  EXPECT_EQ(data0(run(data_ops::infer_cast, "Cast", {data_only(floats)}, Attrs{{"to", std::int64_t{7}}}))->values,
            cs({2, -1}));
  // ... except to Bool, where any nonzero float is true.
  ShapeData fractions{{4}, {}, std::vector<double>{0.5, -0.25, 0.0, std::nan("")}, DataType::Float32};
  EXPECT_EQ(data0(run(data_ops::infer_cast, "Cast", {data_only(fractions)}, Attrs{{"to", std::int64_t{9}}}))->values,
            cs({1, 1, 0, 1}));

  // CastLike takes its shape from input 0 and its dtype from input 1. If input 1 is missing, the
  // output stays untyped.
  EXPECT_EQ(type0(run(data_ops::infer_cast_like, "CastLike", {typed(DataType::Float32, cs({3})), typed(DataType::Float16, {})})),
            (InferredType{cs({3}), DataType::Float16}));
  EXPECT_FALSE(type0(run(data_ops::infer_cast_like, "CastLike", {typed(DataType::Float32, cs({3}))})));
  const auto id = run(data_ops::infer_identity, "Identity", {in});
  EXPECT_EQ(type0(id), in.type);
  // The same contents, in the same buffer.
  ASSERT_TRUE(id.outputs);
  // Identity forwards the same data pointer instead of copying it.
  EXPECT_EQ((*id.outputs)[0].data, in.data);
}

TEST(Elementwise, TypesFromKnownInputsOnly) {
  const auto f23 = typed(DataType::Float32, cs({2, 3}));
  EXPECT_FALSE(type0(run(elementwise::infer_unary, "Relu", {})));
  EXPECT_FALSE(type0(run(elementwise::infer_unary, "Relu", {ValueFacts{}})));
  // Through the unary handler, BatchNormalization types only output 0; outputs 1 and 2 stay
  // untyped.
  const auto bn = run(elementwise::infer_unary, "BatchNormalization", {f23, typed(DataType::Float32, cs({3}))}, {}, 3);
  EXPECT_EQ(type0(bn), f23.type);
  EXPECT_FALSE((*bn.outputs)[1].type || (*bn.outputs)[2].type);
  // If either operand is unknown or missing, the output is untyped.
  EXPECT_FALSE(type0(run(elementwise::infer_binary_arithmetic, "Add", {f23, ValueFacts{}})));
  EXPECT_FALSE(type0(run(elementwise::infer_binary_arithmetic, "Add", {f23})));
  // Add takes its dtype from the first input; the Int64 operand only broadcasts.
  EXPECT_EQ(type0(run(elementwise::infer_binary_arithmetic, "Add", {f23, typed(DataType::Int64, cs({3}))})), f23.type);
  // Comparisons broadcast ([4] with [1,4] gives [1,4]) and always yield Bool. Not yields Bool even
  // from a Float32 input.
  EXPECT_EQ(type0(run(elementwise::infer_compare, "Equal", {typed(DataType::Int64, cs({4})), typed(DataType::Int64, cs({1, 4}))})),
            (InferredType{cs({1, 4}), DataType::Bool}));
  EXPECT_EQ(type0(run(elementwise::infer_not, "Not", {typed(DataType::Float32, cs({5}))})),
            (InferredType{cs({5}), DataType::Bool}));

  // Sum skips unknown inputs, broadcasts the rest ([4,1] with [5] gives [4,5]) and takes the first
  // known input's dtype.
  const auto sum3 = run(elementwise::infer_variadic, "Sum",
                        {typed(DataType::Float16, cs({4, 1})), ValueFacts{}, typed(DataType::Float32, cs({5}))});
  EXPECT_EQ(type0(sum3), (InferredType{cs({4, 5}), DataType::Float16}));
  EXPECT_EQ(type0(run(elementwise::infer_variadic, "Sum", {f23})), f23.type);
  EXPECT_EQ(type0(run(elementwise::infer_variadic, "Max", {ValueFacts{}, typed(DataType::Int32, cs({7}))})),
            (InferredType{cs({7}), DataType::Int32}));

  const auto cond = typed(DataType::Bool, cs({2, 1}));
  // Where broadcasts all three inputs ([2,1], [1,3], [3] to [2,3]). One unknown branch leaves the
  // output untyped.
  EXPECT_EQ(type0(run(elementwise::infer_where, "Where", {cond, typed(DataType::Float32, cs({1, 3})), typed(DataType::Float32, cs({3}))})),
            f23.type);
  EXPECT_FALSE(type0(run(elementwise::infer_where, "Where", {cond, ValueFacts{}, f23})));

  // In strict mode the 3-versus-4 conflict is an error.
  EXPECT_EQ(error(run(elementwise::infer_binary_arithmetic, "Mul", {f23, typed(DataType::Float32, cs({4}))}, {}, 1, true)),
            "op `Mul`: incompatible broadcast dims 3 and 4");
  // In lenient mode the same conflict becomes one fresh symbol for that dim.
  const auto lenient = run(elementwise::infer_binary_arithmetic, "Mul", {f23, typed(DataType::Float32, cs({4}))});
  EXPECT_EQ(lenient.symbols, 1u);
  EXPECT_FALSE(type0(lenient)->dims[1].is_constant());
}

TEST(Elementwise, ShapeDataFolding) {
  const DimExpr x = s(3);
  struct Case {
    std::string op;
    std::optional<ShapeData> a, b, expected;
  };
  const ShapeData floats{{}, {}, std::vector<double>{2.0}, DataType::Float32};
  // Folding broadcasts a scalar or a length-1 vector across the other side. Unequal lengths above
  // 1 do not fold.
  for (const auto& [op, a, b, expected] : std::vector<Case>{
           {"Mul", vec({c(2), x}), scalar(c(3)), vec({c(6), DimExpr::mul(c(3), x)})},
           {"Sub", scalar(c(10)), vec(cs({1, 2})), vec(cs({9, 8}))},
           {"Div", vec({c(4), DimExpr::mul(c(2), x)}), scalar(c(2)), vec({c(2), x})},
           {"Div", vec(cs({3})), scalar(c(2)), std::nullopt},
           {"Max", vec(cs({2, 5})), vec(cs({3, 1})), vec(cs({3, 5}))},
           {"Max", vec({c(2), x}), vec(cs({3, 1})), std::nullopt},
           {"Min", scalar(c(7)), scalar(x), std::nullopt},
           {"Min", scalar(c(7)), scalar(c(-2)), scalar(c(-2))},
           {"Pow", vec(cs({2})), vec(cs({3})), std::nullopt},
           {"Mod", vec(cs({2})), vec(cs({3})), std::nullopt},
           {"Sum", scalar(c(2)), scalar(c(3)), std::nullopt},
           {"Add", vec(cs({1, 2})), vec(cs({1, 2, 3})), std::nullopt},
           {"Mul", vec({c(2), x}), vec(cs({2})), vec({c(4), DimExpr::mul(c(2), x)})},
           {"Sub", vec(cs({5})), vec(cs({1, 2})), vec(cs({4, 3}))},
           {"Add", vec(cs({5})), scalar(c(1)), vec(cs({6}))},
           {"Add", scalar(c(2)), scalar(c(3)), scalar(c(5))},
           {"Add", scalar(c(std::numeric_limits<std::int64_t>::max())), scalar(c(1)), scalar(DimExpr::unknown())},
           {"Add", ShapeData{{}, {}, std::nullopt, DataType::Int64}, vec(cs({1})), std::nullopt},
           {"Mul", floats, floats, std::nullopt},
           {"Add", std::nullopt, scalar(c(1)), std::nullopt},
       }) {
    // Div folds only when exact (3/2 fails), and Max and Min need comparable values. Pow, Mod and
    // Sum are not folded. An overflowing Add gives the unknown dim, and missing values, float data
    // or a null operand give no result.
    EXPECT_EQ(elementwise::fold_shape_data(op, a ? &*a : nullptr, b ? &*b : nullptr), expected) << op;
  }
  // Through the handlers: folding needs no types, and the variadic ones fold exactly two inputs.
  EXPECT_EQ(data0(run(elementwise::infer_binary_arithmetic, "Add", {data_only(vec(cs({1}))), data_only(vec(cs({2})))})),
            vec(cs({3})));
  EXPECT_EQ(data0(run(elementwise::infer_variadic, "Min", {data_only(vec(cs({4}))), data_only(vec(cs({2})))})), vec(cs({2})));
  // Three operands are not folded, even though Min over them would be defined.
  EXPECT_FALSE(data0(run(elementwise::infer_variadic, "Min",
                         {data_only(vec(cs({4}))), data_only(vec(cs({2}))), data_only(vec(cs({1})))})));
}

}  // namespace
}  // namespace corvane::onnx::shape_inference

// QuantizeLinear, DequantizeLinear and DynamicQuantizeLinear shape handlers.

#include "shape_handler_fixture.h"

namespace corvane::onnx::shape_inference::testing {
namespace {

// Runs the QuantizeLinear and DequantizeLinear handlers through the fixture's run helper and
// checks either the error text or the inferred output type; error() reads "ok" when the handler
// reported nothing. ScaleChecks walks a table of inputs, attributes and opset through the scalar,
// per-axis and blocked scale rules. QuantizeOutputType covers how output_dtype and the zero point
// pick the element type. DequantizeAndDynamic covers DequantizeLinear's output type and the three
// outputs of DynamicQuantizeLinear.
const auto kQ = quantization::infer_quantize_linear;
const auto kDq = quantization::infer_dequantize_linear;

TEST(Quantization, ScaleChecks) {
  // The first extent is symbolic, so the per-axis check at the default axis 1 compares against the
  // constant 64.
  const auto x64 = typed(DataType::Float32, {s(1), c(64)});
  const auto x4_64 = typed(DataType::Float32, cs({4, 64}));
  const auto scale = [](std::vector<DimExpr> d) { return typed(DataType::Float32, std::move(d)); };
  struct Case {
    std::vector<ValueFacts> inputs;
    Attrs attrs;
    std::int64_t opset;
    std::string expected;
  };
  // Per-axis cases rely on the default axis being 1. With a rank-1 input that axis is out of
  // range, while -1 and 0 both land on axis 0. A scalar scale, or a scale whose length is
  // symbolic, passes with nothing to compare.
  const std::vector<Case> cases{
      {{x64, scale(cs({64}))}, {}, 21, "ok"},
      {{x64, scale(cs({32}))}, {}, 21, "op `QuantizeLinear`: per-axis scale length 32 does not match input axis 1 extent 64"},
      {{x64, scale({s(7)})}, {}, 21, "ok"},
      {{x64, scale({})}, {}, 21, "ok"},
      {{typed(DataType::Float32, cs({64})), scale(cs({64}))}, {}, 21, "op `QuantizeLinear`: axis 1 is out of range for rank 1"},
      {{typed(DataType::Float32, cs({64})), scale(cs({64}))}, {{"axis", std::int64_t{-1}}}, 21, "ok"},
      {{typed(DataType::Float32, cs({64})), scale(cs({64}))}, {{"axis", std::int64_t{0}}}, 21, "ok"},
      {{typed(DataType::Float32, {}), scale(cs({1}))}, {}, 21, "op `QuantizeLinear`: non-scalar scale cannot quantize a scalar input"},
      // Blocked quantization.
      {{x4_64, scale(cs({4, 2}))}, {{"block_size", std::int64_t{32}}}, 21, "ok"},
      {{x4_64, scale(cs({4, 3}))}, {{"block_size", std::int64_t{32}}}, 21, "op `QuantizeLinear`: blocked scale dimension 1 is 3, expected 2"},
      {{typed(DataType::Float32, cs({4, 65})), scale(cs({4, 2}))}, {{"block_size", std::int64_t{32}}}, 21,
       "op `QuantizeLinear`: blocked scale dimension 1 is 2, expected 3"},
      {{x4_64, scale(cs({5, 2}))}, {{"block_size", std::int64_t{32}}}, 21, "op `QuantizeLinear`: blocked scale dimension 0 is 5, expected 4"},
      {{typed(DataType::Float32, {s(1), s(2)}), scale(cs({5, 9}))}, {{"block_size", std::int64_t{32}}}, 21, "ok"},
      {{x4_64, scale(cs({4, 2}))}, {{"block_size", std::int64_t{32}}}, 19, "op `QuantizeLinear`: scale rank 2 must be 0, 1, or the input rank 2"},
      {{x4_64, scale(cs({4, 2}))}, {}, 21, "op `QuantizeLinear`: blocked quantization requires a positive block_size"},
      {{x4_64, scale(cs({4, 2}))}, {{"block_size", std::int64_t{-4}}}, 21, "op `QuantizeLinear`: blocked quantization requires a positive block_size"},
      {{x4_64, scale(cs({4, 2, 1}))}, {{"block_size", std::int64_t{32}}}, 21, "op `QuantizeLinear`: blocked scale rank 3 must match input rank 2"},
      {{typed(DataType::Float32, cs({2, 3, 4})), scale(cs({2, 3}))}, {}, 21, "op `QuantizeLinear`: scale rank 2 must be 0, 1, or the input rank 3"},
      {{x4_64, scale(cs({4, 2})), typed(DataType::Uint8, cs({4}))}, {{"block_size", std::int64_t{32}}}, 21,
       "op `QuantizeLinear`: blocked zero-point rank 1 must match input rank 2"},
      {{x4_64, scale(cs({4, 2})), typed(DataType::Uint8, cs({4, 1}))}, {{"block_size", std::int64_t{32}}}, 21,
       "op `QuantizeLinear`: blocked zero-point dimension 1 is 1, expected 2"},
      // The largest block of a huge extent, rounded up without overflow.
      {{typed(DataType::Float32, {c(2), c(INT64_MAX)}), scale(cs({2, 1}))}, {{"block_size", std::int64_t{INT64_MAX}}}, 21, "ok"},
      // Missing or untyped scale: nothing to check.
      {{x64}, {}, 21, "ok"},
      {{x64, ValueFacts{}}, {}, 21, "ok"},
  };
  // Each case goes through the same handler. Only the expected string differs between a rejection
  // and a pass.
  for (const auto& [inputs, attrs, opset, expected] : cases) {
    // The fourth field is the output count, here 1, and the fifth is the opset. At opset 19 a
    // rank-2 scale is reported with the plain scale-rank message rather than being treated as
    // blocked.
    const auto r = run(kQ, {"QuantizeLinear", inputs, attrs, 1, opset});
    EXPECT_EQ(r.error(), expected) << expected;
    // When the input is untyped there is no shape to compare, so only the error text is checked.
    if (expected == "ok" && inputs[0].type) {
      // Without output_dtype or a zero point, the output keeps the input's dims and becomes Uint8.
      EXPECT_EQ(r.type(), (InferredType{inputs[0].type->dims, DataType::Uint8}));
    }
  }
  // DequantizeLinear shares the checks and names itself.
  EXPECT_EQ(run(kDq, {"DequantizeLinear", {x64, scale(cs({32}))}}).error(),
            "op `DequantizeLinear`: per-axis scale length 32 does not match input axis 1 extent 64");
}

// The scale is a scalar, so no scale-shape rule fires. These cases isolate how the output element
// type is chosen.
TEST(Quantization, QuantizeOutputType) {
  const auto x = typed(DataType::Float32, {s(1), c(8)});
  const auto scale = typed(DataType::Float32, {});
  const auto int8_zp = typed(DataType::Int8, {});
  // The output_dtype value 3 agrees with the Int8 zero point, so the output is Int8.
  EXPECT_EQ(run(kQ, {"QuantizeLinear", {x, scale, int8_zp}, {{"output_dtype", std::int64_t{3}}}}).type(),
            (InferredType{{s(1), c(8)}, DataType::Int8}));
  // A zero point's dtype must agree with an explicit output_dtype. Here 2 does not agree with
  // Int8, so the handler rejects the node.
  EXPECT_EQ(run(kQ, {"QuantizeLinear", {x, scale, int8_zp}, {{"output_dtype", std::int64_t{2}}}}).error(),
            "op `QuantizeLinear`: output_dtype does not match y_zero_point dtype");
  // An output_dtype of 0 falls back to the Uint8 default.
  EXPECT_EQ(run(kQ, {"QuantizeLinear", {x, scale}, {{"output_dtype", std::int64_t{0}}}}).type(),
            (InferredType{{s(1), c(8)}, DataType::Uint8}));
  EXPECT_EQ(run(kQ, {"QuantizeLinear", {x, scale}, {{"output_dtype", std::int64_t{22}}}}).type(),
            (InferredType{{s(1), c(8)}, DataType::Int4}));
  // A zero point the node lists but nothing is known of: no output type.
  const auto untyped_zp = run(kQ, {"QuantizeLinear", {x, scale, ValueFacts{}}});
  EXPECT_EQ(untyped_zp.error(), "ok");
  EXPECT_FALSE(untyped_zp.type());
  // A left-out zero point is not a zero point.
  EXPECT_EQ(run(kQ, {"QuantizeLinear", {x, scale, int8_zp}, {}, 1, 21, {2}}).type(),
            (InferredType{{s(1), c(8)}, DataType::Uint8}));
  // 27 and -1 are unknown outright. In the third value the low 32 bits are 200, which also names
  // no type, so the message prints the full 64-bit value.
  for (const std::int64_t bad : {27LL, -1LL, (1LL << 32) + 200}) {
    EXPECT_EQ(run(kQ, {"QuantizeLinear", {x, scale}, {{"output_dtype", bad}}}).error(),
              "op `QuantizeLinear`: unknown output_dtype " + std::to_string(bad));
  }
  // Low 32 bits name the type.
  EXPECT_EQ(run(kQ, {"QuantizeLinear", {x, scale}, {{"output_dtype", (1LL << 32) + 3}}}).type()->dtype, DataType::Int8);
}

TEST(Quantization, DequantizeAndDynamic) {
  // DequantizeLinear takes its output element type from the scale, here Float16, and its dims from
  // the input.
  EXPECT_EQ(run(kDq, {"DequantizeLinear", {typed(DataType::Int8, {s(1), c(4)}), typed(DataType::Float16, {})}}).type(),
            (InferredType{{s(1), c(4)}, DataType::Float16}));
  // With an untyped scale there is no element type to give, so no output type is set.
  EXPECT_FALSE(run(kDq, {"DequantizeLinear", {typed(DataType::Int8, cs({4})), ValueFacts{}}}).type());
  // The fourth field asks for three outputs. They are read back by index below.
  const auto dyn = run(quantization::infer_dynamic_quantize_linear,
                       {"DynamicQuantizeLinear", {typed(DataType::Float32, {s(1), c(16)})}, {}, 3});
  // Output 0 keeps the input dims as Uint8. Outputs 1 and 2 are scalars, a Float32 scale and a
  // Uint8 zero point.
  EXPECT_EQ(dyn.type(0), (InferredType{{s(1), c(16)}, DataType::Uint8}));
  EXPECT_EQ(dyn.type(1), (InferredType{{}, DataType::Float32}));
  EXPECT_EQ(dyn.type(2), (InferredType{{}, DataType::Uint8}));
  // An untyped input leaves output 0 without a type.
  EXPECT_FALSE(run(quantization::infer_dynamic_quantize_linear, {"DynamicQuantizeLinear", {ValueFacts{}}, {}, 3}).type());
}

}  // namespace
}  // namespace corvane::onnx::shape_inference::testing

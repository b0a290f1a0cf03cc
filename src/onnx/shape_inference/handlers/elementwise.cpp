/*
 * Shape inference for elementwise operators. Unary ops copy the input type, Not and the
 * comparisons produce Bool, binary arithmetic and variadic ops broadcast their typed inputs
 * through broadcast_shapes, and Where broadcasts three inputs. Beyond types, the arithmetic
 * handlers also propagate shape data. fold_shape_data combines two integer shape-data values
 * element by element through fold_dim, so arithmetic on Shape outputs keeps known contents
 * downstream. register_handlers binds each op name to its handler at the listed opsets, in the
 * default domain plus several com.microsoft Gelu variants.
 */
#include <algorithm>

#include "onnx/shape_inference/handlers/handlers.h"
#include "onnx/shape_inference/registry.h"

namespace corvane::onnx::shape_inference::elementwise {
namespace {

// Applies the op to one pair of dims; any other op name, such as Pow, Mod, Sum or Mean, yields
// nullopt, and so does any case where the chosen DimExpr operation yields nothing.
std::optional<DimExpr> fold_dim(std::string_view op, const DimExpr& x, const DimExpr& y) {
  if (op == "Add") return DimExpr::add(x, y);
  if (op == "Sub") return DimExpr::sub(x, y);
  if (op == "Mul") return DimExpr::mul(x, y);
  if (op == "Div") return DimExpr::div_exact(x, y);
  if (op == "Min") return DimExpr::fold_constants(x, y, [](std::int64_t a, std::int64_t b) { return std::min(a, b); });
  if (op == "Max") return DimExpr::fold_constants(x, y, [](std::int64_t a, std::int64_t b) { return std::max(a, b); });
  return std::nullopt;
}

// Dims of input i when it is typed.
const std::vector<DimExpr>* known_dims(const InferenceContext& ctx, std::size_t i) {
  const auto& t = ctx.input_type(i);
  return t ? &t->dims : nullptr;
}

}  // namespace

std::optional<ShapeData> fold_shape_data(std::string_view op, const ShapeData* a,
                                         const ShapeData* b) {
  // Both inputs need shape data, and float contents are never folded.
  if (!a || !b || a->floats || b->floats) return std::nullopt;
  // A one-element vector against a longer one broadcasts like a scalar (Mul(shape, [2])), but
  // the result stays a vector.
  const bool one_element = !a->dims.empty() && !b->dims.empty() && (a->values.size() == 1) != (b->values.size() == 1);
  const bool a_vec = !a->dims.empty() && !(one_element && a->values.size() == 1);
  const bool b_vec = !b->dims.empty() && !(one_element && b->values.size() == 1);
  std::vector<DimExpr> out;
  auto push = [&](const DimExpr& x, const DimExpr& y) {
    auto r = fold_dim(op, x, y);
    if (!r) return false;
    out.push_back(std::move(*r));
    return true;
  };
  if (a_vec && b_vec) {
    // Two vectors must match in length; no broadcasting happens beyond the single-element case.
    if (a->values.size() != b->values.size()) return std::nullopt;
    for (std::size_t i = 0; i < a->values.size(); ++i) {
      if (!push(a->values[i], b->values[i])) return std::nullopt;
    }
  } else if (a_vec) {
    if (b->values.empty()) return std::nullopt;
    for (const DimExpr& x : a->values) {
      if (!push(x, b->values[0])) return std::nullopt;
    }
  } else if (b_vec) {
    if (a->values.empty()) return std::nullopt;
    for (const DimExpr& y : b->values) {
      if (!push(a->values[0], y)) return std::nullopt;
    }
  } else {
    // Scalar against scalar folds just the first value of each side.
    if (a->values.empty() || b->values.empty() || !push(a->values[0], b->values[0])) return std::nullopt;
  }
  ShapeData r;
  // The result is a rank-1 vector of out.size() values if either input had dims, otherwise a
  // scalar with empty dims; the dtype always comes from a.
  r.dims = (!a->dims.empty() || !b->dims.empty()) ? std::vector<std::int64_t>{static_cast<std::int64_t>(out.size())}
                            : std::vector<std::int64_t>{};
  r.values = std::move(out);
  r.dtype = a->dtype;
  return r;
}

HandlerResult infer_unary(InferenceContext& ctx) {
  // The output takes input 0's full type, both its dims and its dtype.
  if (const auto& t = ctx.input_type(0)) ctx.set_output(0, *t);
  return {};
}

HandlerResult infer_not(InferenceContext& ctx) {
  if (const auto& t = ctx.input_type(0)) ctx.set_output(0, InferredType{t->dims, ir::DataType::Bool});
  return {};
}

HandlerResult infer_compare(InferenceContext& ctx) {
  const auto* a = known_dims(ctx, 0);
  const auto* b = known_dims(ctx, 1);
  // Both inputs must be typed; otherwise the output stays unset without an error.
  if (!a || !b) return {};
  auto dims = broadcast_shapes(ctx, *a, *b);
  if (!dims) return std::unexpected(std::move(dims.error()));
  ctx.set_output(0, InferredType{std::move(*dims), ir::DataType::Bool});
  return {};
}

HandlerResult infer_binary_arithmetic(InferenceContext& ctx) {
  const auto* a = known_dims(ctx, 0);
  const auto* b = known_dims(ctx, 1);
  if (a && b) {
    auto dims = broadcast_shapes(ctx, *a, *b);
    if (!dims) return std::unexpected(std::move(dims.error()));
    // The element type comes from input 0 alone; input 1's dtype is not compared.
    ctx.set_output(0, InferredType{std::move(*dims), ctx.input_type(0)->dtype});
  }
  // Folding runs independently of the type branch above, so shape data can be set even when an
  // input type is unknown.
  if (auto f = fold_shape_data(ctx.node().op_type, ctx.input_data(0), ctx.input_data(1))) {
    ctx.set_output_data(0, std::move(*f));
  }
  return {};
}

HandlerResult infer_variadic(InferenceContext& ctx) {
  // Untyped inputs are skipped, the dtype is taken from the first typed input, and dims are
  // broadcast left to right across the typed ones.
  std::optional<ir::DataType> dtype;
  std::optional<std::vector<DimExpr>> dims;
  for (std::size_t i = 0; i < ctx.inputs().size(); ++i) {
    const auto& t = ctx.input_type(i);
    if (!t) continue;
    if (!dtype) dtype = t->dtype;
    if (!dims) {
      dims = t->dims;
    } else {
      auto b = broadcast_shapes(ctx, *dims, t->dims);
      if (!b) return std::unexpected(std::move(b.error()));
      dims = std::move(*b);
    }
  }
  // dtype is set in the same iteration that first sets dims, so *dtype is valid whenever dims is.
  if (dims) ctx.set_output(0, InferredType{std::move(*dims), *dtype});
  // Only two-input calls fold; fold_dim has no rule for Sum or Mean, so those produce no shape
  // data.
  if (ctx.inputs().size() == 2) {
    if (auto f = fold_shape_data(ctx.node().op_type, ctx.input_data(0), ctx.input_data(1))) {
      ctx.set_output_data(0, std::move(*f));
    }
  }
  return {};
}

HandlerResult infer_where(InferenceContext& ctx) {
  const auto* c = known_dims(ctx, 0);
  const auto* x = known_dims(ctx, 1);
  const auto* y = known_dims(ctx, 2);
  if (!c || !x || !y) return {};
  // x and y are broadcast first, then the condition is broadcast against that result; the dtype
  // comes from x.
  auto xy = broadcast_shapes(ctx, *x, *y);
  if (!xy) return std::unexpected(std::move(xy.error()));
  auto dims = broadcast_shapes(ctx, *c, *xy);
  if (!dims) return std::unexpected(std::move(dims.error()));
  ctx.set_output(0, InferredType{std::move(*dims), ctx.input_type(1)->dtype});
  return {};
}

void register_handlers(HandlerRegistry& r) {
  for (const char* op : {"Relu", "Erf", "Tanh", "Sigmoid", "Sqrt", "Exp", "Log", "Neg", "Abs", "Sin", "Cos",
                         "Reciprocal", "Softplus", "Softsign", "Floor", "Ceil", "Round", "Sign"}) {
    r.register_handler("", op, 1, infer_unary);
  }
  for (const char* op : {"Acos", "Asin", "Atan", "Tan"}) r.register_handler("", op, 7, infer_unary);
  for (const char* op : {"Acosh", "Asinh", "Atanh", "Cosh", "Sinh"}) r.register_handler("", op, 9, infer_unary);
  for (const char* op : {"Clip", "Elu", "HardSigmoid", "LeakyRelu"}) r.register_handler("", op, 1, infer_unary);
  r.register_handler("", "Gelu", 20, infer_unary);
  r.register_handler("", "Swish", 24, infer_unary);
  for (const char* op : {"Add", "Sub", "Mul", "Div", "Pow"}) r.register_handler("", op, 1, infer_binary_arithmetic);
  r.register_handler("", "Mod", 10, infer_binary_arithmetic);
  for (const char* op : {"Less", "Greater", "Equal", "And", "Or", "Xor"}) r.register_handler("", op, 1, infer_compare);
  r.register_handler("", "LessOrEqual", 12, infer_compare);
  r.register_handler("", "GreaterOrEqual", 12, infer_compare);
  r.register_handler("", "Not", 1, infer_not);
  for (const char* op : {"Min", "Max", "Sum", "Mean"}) r.register_handler("", op, 1, infer_variadic);
  r.register_handler("", "Where", 1, infer_where);
  // These contrib Gelu variants are registered as shape-preserving, exactly like the standard
  // unary ops.
  for (const char* op : {"Gelu", "FastGelu", "BiasGelu", "QuickGelu"}) {
    r.register_handler("com.microsoft", op, 1, infer_unary);
  }
}

}  // namespace corvane::onnx::shape_inference::elementwise

#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "onnx/shape_inference/context.h"

namespace corvane::onnx::shape_inference {

using HandlerResult = std::expected<void, ShapeInferenceError>;

namespace elementwise {
HandlerResult infer_unary(InferenceContext& ctx);
HandlerResult infer_not(InferenceContext& ctx);
HandlerResult infer_compare(InferenceContext& ctx);
HandlerResult infer_binary_arithmetic(InferenceContext& ctx);
HandlerResult infer_variadic(InferenceContext& ctx);
HandlerResult infer_where(InferenceContext& ctx);
// Integer contents of Add, Sub, Mul, Div, Min and Max folded element by element.
std::optional<ShapeData> fold_shape_data(std::string_view op_type, const std::optional<ShapeData>& a,
                                         const std::optional<ShapeData>& b);
}  // namespace elementwise

namespace data_ops {
HandlerResult infer_shape(InferenceContext& ctx);
HandlerResult infer_size(InferenceContext& ctx);
HandlerResult infer_constant(InferenceContext& ctx);
HandlerResult infer_constant_of_shape(InferenceContext& ctx);
HandlerResult infer_cast(InferenceContext& ctx);
HandlerResult infer_cast_like(InferenceContext& ctx);
HandlerResult infer_identity(InferenceContext& ctx);
// Whether shape data of this element type holds integers (Cast and ConstantOfShape fold only these).
bool is_integer_type(ir::DataType dtype);
}  // namespace data_ops

}  // namespace corvane::onnx::shape_inference

#pragma once

#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>
#include <string>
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
std::optional<ShapeData> fold_shape_data(std::string_view op_type, const ShapeData* a,
                                         const ShapeData* b);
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

namespace movement {
// Success unless input `index` is named, typed and not of rank 1.
HandlerResult require_1d_input(const InferenceContext& ctx, std::size_t index, std::string_view op);
// `value` as an extent when it lies in 0..=2^63-1.
std::expected<std::int64_t, ShapeInferenceError> checked_extent(std::string_view op, __int128 value);
// Elements a slice of a known extent d > 0 selects.
std::int64_t slice_extent(std::int64_t d, std::int64_t start, std::int64_t end, std::int64_t step);
HandlerResult infer_squeeze_v1(InferenceContext& ctx);
HandlerResult infer_squeeze(InferenceContext& ctx);
HandlerResult infer_unsqueeze_v1(InferenceContext& ctx);
HandlerResult infer_unsqueeze(InferenceContext& ctx);
HandlerResult infer_reshape(InferenceContext& ctx);
HandlerResult infer_flatten(InferenceContext& ctx);
HandlerResult infer_concat(InferenceContext& ctx);
HandlerResult infer_split(InferenceContext& ctx);
HandlerResult infer_gather(InferenceContext& ctx);
HandlerResult infer_gather_nd(InferenceContext& ctx);
HandlerResult infer_trilu(InferenceContext& ctx);
HandlerResult infer_slice(InferenceContext& ctx);
HandlerResult infer_expand(InferenceContext& ctx);
HandlerResult infer_transpose(InferenceContext& ctx);
}  // namespace movement

namespace linalg {
// Output dims of a MatMul of operands with dims `a` and `b`; errors carry `op`.
std::expected<std::vector<DimExpr>, ShapeInferenceError> matmul_output_shape(InferenceContext& ctx,
                                                                            std::span<const DimExpr> a,
                                                                            std::span<const DimExpr> b,
                                                                            std::string_view op);
// One FusedMatMul operand rearranged by its trans and trans_batch flags.
std::vector<DimExpr> fused_matmul_layout(std::span<const DimExpr> dims, bool trans, bool trans_batch);
HandlerResult infer_matmul(InferenceContext& ctx);
HandlerResult infer_gemm(InferenceContext& ctx);
HandlerResult infer_matmul_nbits(InferenceContext& ctx);
HandlerResult infer_fused_matmul(InferenceContext& ctx);
HandlerResult infer_fused_matmul_bias(InferenceContext& ctx);
HandlerResult infer_fused_gemm(InferenceContext& ctx);
HandlerResult infer_fused_attention(InferenceContext& ctx);
HandlerResult infer_attention(InferenceContext& ctx);
HandlerResult infer_multi_head_attention(InferenceContext& ctx);
}  // namespace linalg

namespace norm {
HandlerResult infer_layer_norm(InferenceContext& ctx);
HandlerResult infer_skip_layer_norm(InferenceContext& ctx);
HandlerResult infer_rms_norm(InferenceContext& ctx);
HandlerResult infer_group_query_attention(InferenceContext& ctx);
HandlerResult infer_reduce(InferenceContext& ctx);
}  // namespace norm

namespace custom_ops {
// Input i's dims when it is typed with rank 4; nothing when it is not typed.
std::expected<std::optional<std::vector<DimExpr>>, ShapeInferenceError> require_rank4_input(
    const InferenceContext& ctx, std::size_t i);
std::expected<std::int64_t, ShapeInferenceError> require_positive_int_attr(const ir::Node& node,
                                                                           std::string_view name);
std::expected<std::int64_t, ShapeInferenceError> int_attr_or(const ir::Node& node, std::string_view name,
                                                             std::int64_t fallback);
HandlerResult require_single_output(std::size_t output_count, const ir::Node& node);
// Element type and row width of one compressed cache row.
std::expected<std::pair<ir::DataType, std::int64_t>, ShapeInferenceError> cache_format_layout(
    const ir::Node& node, std::string_view format, std::int64_t head_dim, std::int64_t qk_rope_head_dim);
HandlerResult infer_compressed_sparse_attention(InferenceContext& ctx);
HandlerResult infer_sparse_kv_gather(InferenceContext& ctx);
HandlerResult infer_index_share(InferenceContext& ctx);
HandlerResult infer_moe(InferenceContext& ctx);
HandlerResult infer_gather_block_quantized(InferenceContext& ctx);
HandlerResult infer_linear_attention(InferenceContext& ctx);
HandlerResult infer_causal_conv_with_state(InferenceContext& ctx);
HandlerResult infer_contrib_rotary_embedding(InferenceContext& ctx);
}  // namespace custom_ops
namespace quantization {
// Scale and zero-point checks shared by QuantizeLinear and DequantizeLinear: per-tensor,
// per-axis and (from opset 21) blocked parameters.
HandlerResult check_quantization_params(InferenceContext& ctx);
HandlerResult infer_quantize_linear(InferenceContext& ctx);
HandlerResult infer_dequantize_linear(InferenceContext& ctx);
HandlerResult infer_dynamic_quantize_linear(InferenceContext& ctx);
}  // namespace quantization

namespace selection {
HandlerResult infer_arg_reduce(InferenceContext& ctx);
HandlerResult topk_shapes(InferenceContext& ctx, std::optional<std::int64_t> k);
HandlerResult infer_topk_v1(InferenceContext& ctx);
HandlerResult infer_topk(InferenceContext& ctx);
HandlerResult infer_nonzero(InferenceContext& ctx);
HandlerResult infer_non_max_suppression(InferenceContext& ctx);
HandlerResult infer_one_hot(InferenceContext& ctx);
HandlerResult infer_compress(InferenceContext& ctx);
}  // namespace selection

namespace tile_range {
HandlerResult infer_tile(InferenceContext& ctx);
HandlerResult infer_range(InferenceContext& ctx);
HandlerResult infer_cumsum(InferenceContext& ctx);
}  // namespace tile_range

namespace scatter {
HandlerResult infer_gather_elements(InferenceContext& ctx);
// Scatter and ScatterElements.
HandlerResult infer_scatter_elements(InferenceContext& ctx);
HandlerResult infer_scatter_nd(InferenceContext& ctx);
}  // namespace scatter

namespace pooling {
enum class AutoPad { NotSet, SameUpper, SameLower, Valid };
// The "auto_pad" attribute compared byte for byte; anything unrecognised is NotSet.
AutoPad read_auto_pad(const ir::Node& node);
// Output extent of one pooled axis (s > 0), in 128-bit arithmetic.
std::expected<__int128, ShapeInferenceError> pool_output_extent(__int128 x, __int128 k, __int128 s, __int128 dl,
                                                                __int128 pb, __int128 pe, bool ceil_mode,
                                                                std::string_view op);
HandlerResult infer_conv(InferenceContext& ctx);
HandlerResult infer_pool(InferenceContext& ctx);
HandlerResult infer_global_pool(InferenceContext& ctx);
HandlerResult infer_pad(InferenceContext& ctx);
}  // namespace pooling

namespace depth_space {
HandlerResult infer_depth_to_space(InferenceContext& ctx);
HandlerResult infer_space_to_depth(InferenceContext& ctx);
}  // namespace depth_space

namespace resize {
// floor(extent * scale), exact for the scale's binary value.
std::expected<std::int64_t, ShapeInferenceError> scaled_extent(std::int64_t extent, double scale);
// The shortest round-tripping decimal form of a scale, never with an exponent.
std::string format_scale(double scale);
HandlerResult infer_resize_10(InferenceContext& ctx);
HandlerResult infer_resize_11(InferenceContext& ctx);
}  // namespace resize

}  // namespace corvane::onnx::shape_inference

/*
 * Infers the output types of QuantizeLinear, DequantizeLinear and DynamicQuantizeLinear, and
 * checks that the scale and zero-point shapes fit the input. check_quantization_params runs first
 * in the quantize and dequantize handlers and can fail them before any output is set. It treats a
 * scalar scale as per-tensor and a 1-D scale as per-axis. From opset 21 on, a full-rank scale with
 * block_size is treated as blocked. Output 0 keeps the input's dims; only its element type is
 * chosen per operator.
 */
#include <fmt/format.h>

#include "onnx/shape_inference/handlers/handlers.h"
#include "onnx/shape_inference/handlers/node_reading.h"
#include "onnx/shape_inference/registry.h"

namespace corvane::onnx::shape_inference::quantization {
namespace {

using ir::DataType;
using namespace node_reading;

// Blocked quantization arrived with opset 21; older models carry no block_size.
constexpr std::int64_t kBlockedOpset = 21;

// For each axis whose input extent is known, the parameter's extent, if known, must equal it. On
// axis the parameter must instead be ceil(extent / block), so an extent of 10 with block 4 needs
// 3. Callers make sure block is positive and p has x's rank.
HandlerResult check_dims_blocked(std::string_view op, std::string_view what, const std::vector<DimExpr>& x,
                                 const std::vector<DimExpr>& p, std::size_t axis, std::int64_t block) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    const auto v = x[i].as_constant();
    if (!v) continue;
    const Int128 expected = i == axis ? (static_cast<Int128>(*v) + block - 1) / block : static_cast<Int128>(*v);
    const auto actual = p[i].as_constant();
    if (actual && static_cast<Int128>(*actual) != expected) {
      return invalid(op, fmt::format("blocked {} dimension {} is {}, expected {}", what, i, *actual, to_decimal(expected)));
    }
  }
  return {};
}

}  // namespace

// Missing types make the check pass silently. A block_size of 0, or any block_size below opset 21,
// means no blocking.
HandlerResult check_quantization_params(InferenceContext& ctx) {
  const std::string_view op = ctx.node().op_type;
  if (ctx.inputs().size() < 2) return {};
  const auto& x = ctx.input_type(0);
  const auto& scale = ctx.input_type(1);
  if (!x || !scale) return {};
  const std::size_t r = x->dims.size();
  const std::size_t sr = scale->dims.size();
  const std::int64_t opset = ctx.opset_version("");
  std::int64_t block = 0;
  if (opset >= kBlockedOpset) {
    if (const std::int64_t* b = int_attr(ctx.node(), "block_size")) block = *b;
  }
  // A scalar scale without blocking is per-tensor and needs no check.
  if (block == 0 && sr == 0) return {};
  if (r == 0) return invalid(op, "non-scalar scale cannot quantize a scalar input");
  const std::int64_t* axis_attr = int_attr(ctx.node(), "axis");
  // axis defaults to 1, and negative values count from the end.
  const std::int64_t axis = axis_attr ? *axis_attr : 1;
  const auto rank = static_cast<std::int64_t>(r);
  const std::int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank) return invalid(op, fmt::format("axis {} is out of range for rank {}", axis, r));
  const auto ax = static_cast<std::size_t>(a);
  if (block == 0) {
    if (sr == 1) {
      const auto len = scale->dims[0].as_constant();
      const auto extent = x->dims[ax].as_constant();
      if (len && extent && *len != *extent) {
        return invalid(op, fmt::format("per-axis scale length {} does not match input axis {} extent {}", *len, a, *extent));
      }
      return {};
    }
    // From opset 21 on, where block_size exists, a full-rank scale without it gets its own
    // message; any other rank is a plain rank error.
    if (sr == r && opset >= kBlockedOpset) return invalid(op, "blocked quantization requires a positive block_size");
    return invalid(op, fmt::format("scale rank {} must be 0, 1, or the input rank {}", sr, r));
  }
  // The rank is checked before the sign of block, so a wrong-rank scale with a negative block_size
  // reports the rank.
  if (sr != r) return invalid(op, fmt::format("blocked scale rank {} must match input rank {}", sr, r));
  if (block < 0) return invalid(op, "blocked quantization requires a positive block_size");
  const InferredType* zero_point = nullptr;
  if (ctx.inputs().size() >= 3 && ctx.input_type(2)) {
    zero_point = ctx.input_type(2);
    if (zero_point->dims.size() != r) {
      return invalid(op, fmt::format("blocked zero-point rank {} must match input rank {}", zero_point->dims.size(), r));
    }
  }
  if (auto ok = check_dims_blocked(op, "scale", x->dims, scale->dims, ax, block); !ok) return ok;
  if (zero_point) {
    if (auto ok = check_dims_blocked(op, "zero-point", x->dims, zero_point->dims, ax, block); !ok) return ok;
  }
  return {};
}

// The output element type is y_zero_point's type when input 2 is listed, else output_dtype if
// nonzero, else Uint8. If both are given they must agree. A listed but untyped zero point leaves
// the output unknown.
HandlerResult infer_quantize_linear(InferenceContext& ctx) {
  if (auto ok = check_quantization_params(ctx); !ok) return ok;
  const ir::Node& node = ctx.node();
  std::optional<DataType> output_dtype;
  if (const std::int64_t* v = int_attr(node, "output_dtype"); v && *v != 0) {
    // The value is reinterpreted as 32-bit unsigned before the lookup, so a negative value is
    // looked up as a large code.
    const auto code = static_cast<std::int64_t>(static_cast<std::uint32_t>(*v));
    output_dtype = code >= 1 ? ir::data_type_from_code(code) : std::nullopt;
    if (!output_dtype) return invalid(node.op_type, fmt::format("unknown output_dtype {}", *v));
  }
  DataType out_type = DataType::Uint8;
  if (input_present(node, 2)) {
    if (ctx.inputs().size() < 3 || !ctx.input_type(2)) return {};
    out_type = ctx.input_type(2)->dtype;
    if (output_dtype && *output_dtype != out_type) {
      return invalid("QuantizeLinear", "output_dtype does not match y_zero_point dtype");
    }
  } else {
    if (ctx.inputs().empty()) return {};
    if (output_dtype) out_type = *output_dtype;
  }
  if (const auto& x = ctx.input_type(0)) ctx.set_output(0, InferredType{x->dims, out_type});
  return {};
}

// The output keeps x's dims and takes the scale's element type. It is set only after the parameter
// checks pass.
HandlerResult infer_dequantize_linear(InferenceContext& ctx) {
  if (auto ok = check_quantization_params(ctx); !ok) return ok;
  const auto& x = ctx.input_type(0);
  const auto& scale = ctx.input_type(1);
  if (x && scale) ctx.set_output(0, InferredType{x->dims, scale->dtype});
  return {};
}

// Runs no parameter checks. Output 0 has x's dims as Uint8, and outputs 1 and 2 are scalars of
// Float32 and Uint8.
HandlerResult infer_dynamic_quantize_linear(InferenceContext& ctx) {
  const auto& x = ctx.input_type(0);
  if (!x) return {};
  ctx.set_output(0, InferredType{x->dims, DataType::Uint8});
  ctx.set_output(1, InferredType{{}, DataType::Float32});
  ctx.set_output(2, InferredType{{}, DataType::Uint8});
  return {};
}

void register_handlers(HandlerRegistry& r) {
  // One pair of handlers covers every listed version; behaviour that depends on the opset is read
  // from the context inside them.
  for (const std::uint64_t v : {10, 13, 19, 21, 23, 25}) {
    r.register_handler("", "QuantizeLinear", v, infer_quantize_linear);
    r.register_handler("", "DequantizeLinear", v, infer_dequantize_linear);
  }
  r.register_handler("", "DynamicQuantizeLinear", 11, infer_dynamic_quantize_linear);
}

}  // namespace corvane::onnx::shape_inference::quantization

/*
 * Shape inference for ArgMax, ArgMin, TopK, NonZero, NonMaxSuppression, OneHot and Compress. Each
 * handler reads its input types, and where needed the constant contents of an input, from the
 * context, then sets its output types. A dimension whose size depends on runtime values, such as a
 * count of selected elements, gets a fresh symbolic dimension from ctx.fresh_dim(). normalise_axis
 * turns a possibly negative axis into an index, and bad axes or ranks become invalid or
 * invalid_rank errors naming the op.
 */
#include <fmt/format.h>

#include "onnx/shape_inference/handlers/handlers.h"
#include "onnx/shape_inference/handlers/node_reading.h"
#include "onnx/shape_inference/registry.h"

namespace corvane::onnx::shape_inference::selection {
namespace {

using ir::DataType;
using namespace node_reading;

// `axis` normalised into [0, rank), or nothing when it lies outside.
std::optional<std::size_t> normalise_axis(std::int64_t axis, std::size_t rank) {
  // For example, axis -1 with rank 4 gives 3, and axis 4 with rank 4 gives nothing.
  const auto r = static_cast<std::int64_t>(rank);
  const std::int64_t a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r) return std::nullopt;
  return static_cast<std::size_t>(a);
}

}  // namespace

HandlerResult infer_arg_reduce(InferenceContext& ctx) {
  const auto& x = ctx.input_type(0);
  // An unknown or scalar input infers nothing, since there is no axis to reduce.
  if (!x || x->dims.empty()) return {};
  const std::int64_t* axis_attr = int_attr(ctx.node(), "axis");
  const std::int64_t axis = axis_attr ? *axis_attr : 0;
  const auto a = normalise_axis(axis, x->dims.size());
  if (!a) return invalid(ctx.node().op_type, fmt::format("axis {} is out of range for rank {}", axis, x->dims.size()));
  std::vector<DimExpr> dims = x->dims;
  // When keepdims is absent or nonzero, the axis stays with size 1: [2,5,3] on axis 1 becomes
  // [2,1,3]. With keepdims 0 it becomes [2,3].
  if (const std::int64_t* keep = int_attr(ctx.node(), "keepdims"); keep && *keep == 0) {
    dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(*a));
  } else {
    dims[*a] = DimExpr::constant(1);
  }
  ctx.set_output(0, InferredType{std::move(dims), DataType::Int64});
  return {};
}

HandlerResult topk_shapes(InferenceContext& ctx, std::optional<std::int64_t> k) {
  const auto& x = ctx.input_type(0);
  if (!x || x->dims.empty()) return {};
  const std::int64_t* axis_attr = int_attr(ctx.node(), "axis");
  // TopK's axis defaults to the last one.
  const std::int64_t axis = axis_attr ? *axis_attr : -1;
  const auto a = normalise_axis(axis, x->dims.size());
  if (!a) return invalid("TopK", fmt::format("axis {} is out of range for rank {}", axis, x->dims.size()));
  std::vector<DimExpr> dims = x->dims;
  // A known non-negative k replaces the axis extent: [8,10] with k = 3 gives [8,3]. Otherwise the
  // extent is a fresh dimension.
  dims[*a] = k && *k >= 0 ? DimExpr::constant(*k) : ctx.fresh_dim();
  const DataType dtype = x->dtype;
  // Output 0 (values) keeps x's element type and output 1 (indices) is int64 with the same dims,
  // so dims is copied here and moved only into the second output.
  ctx.set_output(0, InferredType{dims, dtype});
  ctx.set_output(1, InferredType{std::move(dims), DataType::Int64});
  return {};
}

HandlerResult infer_topk_v1(InferenceContext& ctx) {
  // Opset 1 takes k from an attribute.
  const std::int64_t* k = int_attr(ctx.node(), "k");
  return topk_shapes(ctx, k ? std::optional(*k) : std::nullopt);
}

HandlerResult infer_topk(InferenceContext& ctx) {
  std::optional<std::int64_t> k;
  // Later opsets take k from the contents of input 1, and only when they hold exactly one value.
  // That value may still be symbolic, in which case as_constant yields nothing.
  if (const auto& data = ctx.input_data(1); data && data->values.size() == 1) k = data->values[0].as_constant();
  return topk_shapes(ctx, k);
}

HandlerResult infer_nonzero(InferenceContext& ctx) {
  const auto& x = ctx.input_type(0);
  if (!x) return {};
  const auto rank = static_cast<std::int64_t>(x->dims.size());
  // The output is [rank, count]: one row per input axis and an unknown count of nonzero elements.
  // A scalar input gives [0, count].
  ctx.set_output(0, InferredType{{DimExpr::constant(rank), ctx.fresh_dim()}, DataType::Int64});
  return {};
}

HandlerResult infer_non_max_suppression(InferenceContext& ctx) {
  // The output is [selected, 3] with an unknown number of selected boxes. No input is read.
  ctx.set_output(0, InferredType{{ctx.fresh_dim(), DimExpr::constant(3)}, DataType::Int64});
  return {};
}

HandlerResult infer_one_hot(InferenceContext& ctx) {
  const auto& indices = ctx.input_type(0);
  if (!indices) return {};
  // The values input (index 2) supplies the output element type, so without it nothing is
  // inferred.
  if (ctx.inputs().size() < 3 || !ctx.input_type(2)) return {};
  const auto& values = *ctx.input_type(2);
  // A scalar, or a rank-1 tensor of one element, as ONNX Runtime accepts it.
  if (const auto& depth = ctx.input_type(1);
      depth && !depth->dims.empty() && (depth->dims.size() > 1 || depth->dims[0].as_constant().value_or(1) != 1)) {
    // Depth of rank above 1 is rejected, as is rank 1 with a known length other than 1. An unknown
    // length passes because value_or(1) treats it as 1.
    return invalid_rank("OneHot", 1, depth->dims.size(), "depth must be a scalar");
  }
  if (values.dims.size() != 1) {
    return invalid_rank("OneHot", 2, values.dims.size(), "values must be a rank-1 tensor of length 2");
  }
  // An unknown length of values is accepted.
  if (const auto len = values.dims[0].as_constant(); len && *len != 2) {
    return invalid("OneHot", fmt::format("values length must be 2, found {}", *len));
  }
  std::optional<DimExpr> depth_dim;
  // Depth becomes the new extent only when input 1's contents are a scalar or a one-element
  // vector. The value may be symbolic, and only a known value below 1 is rejected.
  if (const auto& data = ctx.input_data(1);
      data && (data->dims.empty() || data->dims == std::vector<std::int64_t>{1}) && !data->values.empty()) {
    depth_dim = data->values[0];
    if (const auto d = depth_dim->as_constant(); d && *d < 1) {
      return invalid("OneHot", fmt::format("depth must be positive, found {}", *d));
    }
  }
  const auto rank = static_cast<std::int64_t>(indices->dims.size());
  // Without an axis attribute, the new axis goes last.
  std::int64_t position = rank;
  if (const std::int64_t* axis = int_attr(ctx.node(), "axis")) {
    // The axis counts over rank + 1 positions, since the output has one more axis. For indices of
    // rank 2, axis -1 gives 2 (last), and valid results are 0 to 2.
    const std::int64_t a = *axis < 0 ? *axis + rank + 1 : *axis;
    if (a < 0 || a > rank) {
      return invalid("OneHot", fmt::format("axis {} is outside [-{}, {})", *axis, rank + 1, rank + 1));
    }
    position = a;
  }
  std::vector<DimExpr> dims = indices->dims;
  // For example, indices [4,5] with depth 10 and axis 1 give [4,10,5].
  dims.insert(dims.begin() + static_cast<std::ptrdiff_t>(position), depth_dim ? *depth_dim : ctx.fresh_dim());
  ctx.set_output(0, InferredType{std::move(dims), values.dtype});
  return {};
}

HandlerResult infer_compress(InferenceContext& ctx) {
  const auto& x = ctx.input_type(0);
  if (!x) return {};
  if (const auto& cond = ctx.input_type(1); cond && cond->dims.size() != 1) {
    return invalid_rank("Compress", 1, cond->dims.size(), "condition must be rank 1");
  }
  const std::int64_t* axis = int_attr(ctx.node(), "axis");
  // Without an axis the input is flattened, so the output is 1-D with a length known only at
  // runtime.
  if (!axis) {
    ctx.set_output(0, InferredType{{ctx.fresh_dim()}, x->dtype});
    return {};
  }
  const auto a = normalise_axis(*axis, x->dims.size());
  if (!a) {
    const auto rank = x->dims.size();
    return invalid("Compress", fmt::format("axis {} is outside [-{}, {})", *axis, rank, rank));
  }
  std::vector<DimExpr> dims = x->dims;
  // The chosen axis keeps as many slices as the condition has true entries, which shapes alone
  // cannot tell.
  dims[*a] = ctx.fresh_dim();
  ctx.set_output(0, InferredType{std::move(dims), x->dtype});
  return {};
}

void register_handlers(HandlerRegistry& r) {
  // ArgMax and ArgMin share one handler at every listed version.
  for (const char* op : {"ArgMax", "ArgMin"}) {
    for (const std::uint64_t v : {1, 11, 12, 13}) r.register_handler("", op, v, infer_arg_reduce);
  }
  r.register_handler("", "TopK", 1, infer_topk_v1);
  r.register_handler("", "TopK", 10, infer_topk);
  r.register_handler("", "TopK", 11, infer_topk);
  r.register_handler("", "NonZero", 9, infer_nonzero);
  r.register_handler("", "NonZero", 13, infer_nonzero);
  r.register_handler("", "NonMaxSuppression", 10, infer_non_max_suppression);
  r.register_handler("", "OneHot", 9, infer_one_hot);
  r.register_handler("", "OneHot", 11, infer_one_hot);
  r.register_handler("", "Compress", 9, infer_compress);
  r.register_handler("", "Compress", 11, infer_compress);
}

}  // namespace corvane::onnx::shape_inference::selection

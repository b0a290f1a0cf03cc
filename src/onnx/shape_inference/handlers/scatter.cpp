/*
 * Shape inference for GatherElements, Scatter, ScatterElements and ScatterND, each handler bound
 * by opset version in register_handlers. Each handler reads input types from the context. When the
 * data type is unknown it returns early, with no output and no error. It then checks the ranks and
 * the axis, and reports any violation through invalid or invalid_rank. GatherElements takes its
 * output dims from indices and its element type from data. Both scatter handlers give the output
 * exactly data's type.
 */
#include <fmt/format.h>

#include "onnx/shape_inference/handlers/handlers.h"
#include "onnx/shape_inference/handlers/node_reading.h"
#include "onnx/shape_inference/registry.h"

namespace corvane::onnx::shape_inference::scatter {
namespace {

using namespace node_reading;

// A missing axis attribute means axis 0.
std::int64_t axis_of(const ir::Node& node) {
  const std::int64_t* a = int_attr(node, "axis");
  return a ? *a : 0;
}

bool axis_in_range(std::int64_t axis, std::size_t rank) {
  const auto r = static_cast<std::int64_t>(rank);
  // A negative axis counts from the end: axis -1 with rank 3 becomes 2, and only results in [0,
  // rank) pass.
  const std::int64_t a = axis < 0 ? axis + r : axis;
  return a >= 0 && a < r;
}

}  // namespace

HandlerResult infer_gather_elements(InferenceContext& ctx) {
  const auto& data = ctx.input_type(0);
  if (!data) return {};
  const std::size_t r = data->dims.size();
  if (r == 0) return invalid_rank("GatherElements", 0, 0, "data must have rank at least 1");
  const std::int64_t axis = axis_of(ctx.node());
  if (!axis_in_range(axis, r)) {
    return invalid("GatherElements", fmt::format("axis {} is outside [-{}, {})", axis, r, r));
  }
  const auto& indices = ctx.input_type(1);
  // The axis is checked before indices are read, so a bad axis is reported even when indices are
  // unknown.
  if (!indices) return {};
  if (indices->dims.size() != r) {
    return invalid_rank("GatherElements", 1, indices->dims.size(), fmt::format("indices rank must equal data rank {}", r));
  }
  // The output has the shape of indices: data [3,4] with indices [2,4] on axis 0 gives [2,4] of
  // data's element type.
  ctx.set_output(0, InferredType{indices->dims, data->dtype});
  return {};
}

HandlerResult infer_scatter_elements(InferenceContext& ctx) {
  // The op name comes from the node, because Scatter and ScatterElements share this handler and
  // errors must name the right one.
  const std::string_view op = ctx.node().op_type;
  const auto& data = ctx.input_type(0);
  if (!data) return {};
  const std::size_t r = data->dims.size();
  if (r == 0) return invalid_rank(op, 0, 0, "data must have rank at least 1");
  const std::int64_t axis = axis_of(ctx.node());
  if (!axis_in_range(axis, r)) return invalid(op, fmt::format("axis {} is out of range for rank {}", axis, r));
  // Indices (input 1) and updates (input 2) must match data's rank, but an input whose type is
  // unknown is skipped rather than rejected.
  for (const std::size_t i : {std::size_t{1}, std::size_t{2}}) {
    if (const auto& t = ctx.input_type(i); t && t->dims.size() != r) {
      return invalid_rank(op, i, t->dims.size(), fmt::format("input must have the same rank {} as data", r));
    }
  }
  ctx.set_output(0, *data);
  return {};
}

HandlerResult infer_scatter_nd(InferenceContext& ctx) {
  const auto& data = ctx.input_type(0);
  if (!data) return {};
  const std::size_t r = data->dims.size();
  if (r == 0) return invalid_rank("ScatterND", 0, 0, "data must have rank at least 1");
  if (const auto& indices = ctx.input_type(1)) {
    const std::size_t q = indices->dims.size();
    if (q == 0) return invalid_rank("ScatterND", 1, 0, "indices must have rank at least 1");
    // The last dimension of indices is k, the length of each index tuple. It can only be checked
    // when it is a constant.
    if (const auto k = indices->dims.back().as_constant()) {
      if (*k < 0) return invalid("ScatterND", fmt::format("indices last dimension must be non-negative, found {}", *k));
      if (static_cast<std::uint64_t>(*k) > r) {
        return invalid("ScatterND", fmt::format("indices last dimension {} exceeds data rank {}", *k, r));
      }
      if (const auto& updates = ctx.input_type(2)) {
        // q + r - k - 1 with 0 <= k <= r and q >= 1 is never negative and fits easily.
        const std::uint64_t expected = q + r - static_cast<std::uint64_t>(*k) - 1;
        // For example, data rank 3 and indices rank 2 with k = 1 require updates of rank 2 + 3 - 1
        // - 1 = 3.
        if (updates->dims.size() != expected) {
          return invalid_rank("ScatterND", 2, updates->dims.size(), fmt::format("updates rank must be {}", expected));
        }
      }
    }
  }
  // This is reached even when indices or k are unknown, so the output type is set whenever data's
  // type is known.
  ctx.set_output(0, *data);
  return {};
}

void register_handlers(HandlerRegistry& r) {
  // The empty domain string names the default ONNX domain, and each call binds one op name and
  // opset version to a handler.
  r.register_handler("", "GatherElements", 1, infer_gather_elements);
  r.register_handler("", "Scatter", 9, infer_scatter_elements);
  for (const std::uint64_t v : {11, 13, 16}) r.register_handler("", "ScatterElements", v, infer_scatter_elements);
  for (const std::uint64_t v : {11, 13, 16, 18}) r.register_handler("", "ScatterND", v, infer_scatter_nd);
}

}  // namespace corvane::onnx::shape_inference::scatter

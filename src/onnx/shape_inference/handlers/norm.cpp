// Layer normalizations, GroupQueryAttention and the Reduce operators. Unusable inputs leave
// outputs unknown; the only errors are axes outside the input's rank.

#include <algorithm>

#include <fmt/format.h>

#include "onnx/shape_inference/handlers/node_reading.h"
#include "onnx/shape_inference/handlers/handlers.h"
#include "onnx/shape_inference/registry.h"

namespace corvane::onnx::shape_inference::norm {
namespace {

using node_reading::input_present;
using node_reading::int_attr;
using node_reading::ints_attr;
using node_reading::invalid;

// An axis within -r..r-1 counted from 0; a scalar has the one axis 0 (r is at least 1).
std::expected<std::size_t, ShapeInferenceError> normalize_axis(std::string_view op, std::int64_t axis, std::int64_t r) {
  // Example: with r 3, axis -1 gives 2, while axis 3 or -4 fails. For scalars, callers pass r
  // clamped to 1, so 0 and -1 both map to 0.
  const std::int64_t a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r) return invalid(op, fmt::format("axis {} is out of range for rank {}", axis, r));
  return static_cast<std::size_t>(a);
}

}  // namespace

// Output 0 copies x. Outputs 1 and 2, when the node has them, keep x's dims before the normalized
// axis and put 1 from it on, so x [2,5,8] with axis 1 gives [2,1,1]. The axis defaults to -1. An
// unknown x leaves every output unknown, and only an out-of-range axis is an error.
HandlerResult infer_layer_norm(InferenceContext& ctx) {
  const auto& x = ctx.input_type(0);
  if (!x) return {};
  const std::int64_t* attr = int_attr(ctx.node(), "axis");
  // Clamping to 1 lets a scalar accept axis 0 or -1; its empty dims then make the loop below do
  // nothing.
  const auto r = std::max<std::int64_t>(static_cast<std::int64_t>(x->dims.size()), 1);
  const auto a = normalize_axis(ctx.node().op_type, attr ? *attr : -1, r);
  if (!a) return std::unexpected(a.error());
  ctx.set_output(0, *x);
  std::vector<DimExpr> stats = x->dims;
  for (std::size_t i = *a; i < stats.size(); ++i) stats[i] = DimExpr::constant(1);
  if (ctx.output_count() >= 2) ctx.set_output(1, InferredType{stats, x->dtype});
  if (ctx.output_count() >= 3) ctx.set_output(2, InferredType{stats, x->dtype});
  return {};
}

// Takes no axis: only the last dim of outputs 1 and 2 becomes 1, so [2,5,8] gives [2,5,1]. Output
// 3 copies x like output 0. A scalar x leaves those outputs scalar.
HandlerResult infer_skip_layer_norm(InferenceContext& ctx) {
  const auto& x = ctx.input_type(0);
  if (!x) return {};
  ctx.set_output(0, *x);
  std::vector<DimExpr> stats = x->dims;
  if (!stats.empty()) stats.back() = DimExpr::constant(1);
  const std::size_t outs = ctx.output_count();
  if (outs >= 2) ctx.set_output(1, InferredType{stats, x->dtype});
  if (outs >= 3) ctx.set_output(2, InferredType{stats, x->dtype});
  if (outs >= 4) ctx.set_output(3, *x);
  return {};
}

// The shape comes from x and the element type from scale; if either is unknown, nothing is set.
HandlerResult infer_rms_norm(InferenceContext& ctx) {
  const auto& x = ctx.input_type(0);
  const auto& scale = ctx.input_type(1);
  if (x && scale) ctx.set_output(0, InferredType{x->dims, scale->dtype});
  return {};
}

// The query must be rank 3 and both head counts positive, or every output stays unknown. Output
// 0's shape depends on whether a separate key is given. Outputs 1 and 2 share one shape: [query
// dim 0, kv_num_heads, length, head size].
HandlerResult infer_group_query_attention(InferenceContext& ctx) {
  const auto& q = ctx.input_type(0);
  if (!q || q->dims.size() != 3) return {};
  const ir::Node& node = ctx.node();
  const std::int64_t* n_attr = int_attr(node, "num_heads");
  const std::int64_t* k_attr = int_attr(node, "kv_num_heads");
  if (!n_attr || !k_attr || *n_attr <= 0 || *k_attr <= 0) return {};
  const std::int64_t n = *n_attr;
  const std::int64_t k = *k_attr;
  DimExpr head = DimExpr::unknown();
  std::vector<DimExpr> out;
  // Packed example: a last query dim of 384 with num_heads 4 and kv_num_heads 2 gives 8 heads of
  // 48, so output 0's last dim is 48 x 4 = 192. A last dim the head count does not divide exactly
  // leaves head unknown.
  if (ctx.inputs().size() < 2 || !input_present(node, 1)) {
    // Packed query, key and value: n + 2k heads share the last axis. Heads counts so large
    // that the sum overflows leave the head size unknown.
    std::int64_t packed = 0;
    std::int64_t kv2 = 0;
    if (!__builtin_mul_overflow(k, 2, &kv2) && !__builtin_add_overflow(n, kv2, &packed)) {
      if (auto h = DimExpr::div_exact(q->dims[2], DimExpr::constant(packed))) head = std::move(*h);
    }
    out = {q->dims[0], q->dims[1], DimExpr::mul(head, DimExpr::constant(n))};
  } else {
    const auto& key = ctx.input_type(1);
    // A key that is not rank 3 also leaves output 0 unknown, because the return comes before
    // output 0 is set.
    if (!key || key->dims.size() != 3) return {};
    if (auto h = DimExpr::div_exact(key->dims[2], DimExpr::constant(k))) head = std::move(*h);
    // With a separate key, the output has the query's shape and the head size is the key's last
    // dim divided by kv_num_heads.
    out = q->dims;
  }
  ctx.set_output(0, InferredType{std::move(out), q->dtype});
  if (ctx.output_count() < 2) return {};
  std::optional<DimExpr> length;
  // length is the larger of input 6's scalar value and dim 2 of the rank-4 input 3, so 10 and 9
  // give 10. If either is not a known constant, a fresh dim stands in.
  if (ctx.inputs().size() >= 7) {
    const auto& total = ctx.input_data(6);
    const auto& past = ctx.input_type(3);
    if (total && total->dims.empty() && !total->values.empty() && past && past->dims.size() == 4) {
      const auto t = total->values.front().as_constant();
      const auto p = past->dims[2].as_constant();
      if (t && p) length = DimExpr::constant(std::max(*t, *p));
    }
  }
  if (!length) length = ctx.fresh_dim();
  const InferredType present{{q->dims[0], DimExpr::constant(k), *length, head}, q->dtype};
  ctx.set_output(1, present);
  if (ctx.output_count() >= 3) ctx.set_output(2, present);
  return {};
}

// keepdims defaults to on and noop_with_empty_axes to off. Axes come from the attribute first,
// else from input 1's known values. Example: x [2,3,4] with axes [-1] gives [2,3,1] with keepdims,
// or [2,3] with keepdims 0.
HandlerResult infer_reduce(InferenceContext& ctx) {
  const auto& x = ctx.input_type(0);
  if (!x) return {};
  const ir::Node& node = ctx.node();
  const std::size_t r = x->dims.size();
  const auto rr = std::max<std::int64_t>(static_cast<std::int64_t>(r), 1);
  const std::int64_t* keep_attr = int_attr(node, "keepdims");
  const bool keep = !keep_attr || *keep_attr != 0;
  const std::int64_t* noop_attr = int_attr(node, "noop_with_empty_axes");
  const bool noop = noop_attr && *noop_attr != 0;
  std::optional<std::vector<std::int64_t>> axes;
  if (const auto* a = ints_attr(node, "axes")) {
    axes = *a;
  } else if (ctx.inputs().size() >= 2 && ctx.input_data(1)) {
    axes = known_integers(ctx.input_data(1)->values);
  }
  // Starts as reduce-all, which is what both absent and empty axes mean unless the branches below
  // say otherwise.
  std::vector<bool> reduced(r, true);
  if (!axes) {
    // Input 1 is listed but its values are unknown, so the reduced axes cannot be told apart and
    // the output stays unknown.
    if (input_present(node, 1)) return {};
  } else if (axes->empty()) {
    // With noop on, empty axes pass x through unchanged.
    if (noop) {
      ctx.set_output(0, *x);
      return {};
    }
  } else {
    std::fill(reduced.begin(), reduced.end(), false);
    // A repeated axis just marks the same entry twice; it is not an error here.
    for (const std::int64_t a : *axes) {
      const auto n = normalize_axis(node.op_type, a, rr);
      if (!n) return std::unexpected(n.error());
      // A scalar's axis 0 names no dimension; the result stays a scalar.
      if (*n < r) reduced[*n] = true;
    }
  }
  std::vector<DimExpr> out;
  for (std::size_t i = 0; i < r; ++i) {
    if (!reduced[i]) {
      out.push_back(x->dims[i]);
    } else if (keep) {
      out.push_back(DimExpr::constant(1));
    }
  }
  ctx.set_output(0, InferredType{std::move(out), x->dtype});
  return {};
}

void register_handlers(HandlerRegistry& r) {
  r.register_handler("", "LayerNormalization", 1, infer_layer_norm);
  r.register_handler("com.microsoft", "LayerNormalization", 1, infer_layer_norm);
  r.register_handler("com.microsoft", "SkipLayerNormalization", 1, infer_skip_layer_norm);
  r.register_handler("com.microsoft", "SkipSimplifiedLayerNormalization", 1, infer_skip_layer_norm);
  r.register_handler("com.microsoft", "SimplifiedLayerNormalization", 1, infer_layer_norm);
  r.register_handler("", "SimplifiedLayerNormalization", 1, infer_layer_norm);
  // Softmax, LogSoftmax, BatchNormalization, InstanceNormalization and RotaryEmbedding reuse
  // elementwise::infer_unary rather than a handler of their own.
  r.register_handler("", "Softmax", 1, elementwise::infer_unary);
  r.register_handler("", "LogSoftmax", 1, elementwise::infer_unary);
  for (const std::uint64_t v : {9, 14, 15}) r.register_handler("", "BatchNormalization", v, elementwise::infer_unary);
  r.register_handler("", "InstanceNormalization", 6, elementwise::infer_unary);
  r.register_handler("", "RMSNormalization", 23, infer_rms_norm);
  r.register_handler("", "RotaryEmbedding", 23, elementwise::infer_unary);
  r.register_handler("com.microsoft", "GroupQueryAttention", 1, infer_group_query_attention);
  // Every Reduce operator shares infer_reduce, so axes, keepdims and noop_with_empty_axes are read
  // the same way for each.
  for (const char* op : {"ReduceMean", "ReduceSum", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2",
                         "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare"}) {
    r.register_handler("", op, 1, infer_reduce);
  }
}

}  // namespace corvane::onnx::shape_inference::norm

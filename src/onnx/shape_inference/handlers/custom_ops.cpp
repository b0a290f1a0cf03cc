// Contrib ("com.microsoft") and makers' ("pkg.zelm") operators: compressed sparse attention and
// its companions, mixture-of-experts, block-quantized gather, linear attention, causal
// convolution with state and the contrib rotary embedding.

#include <algorithm>

#include <fmt/format.h>

#include "onnx/shape_inference/handlers/node_reading.h"
#include "onnx/shape_inference/handlers/handlers.h"
#include "onnx/shape_inference/registry.h"

namespace corvane::onnx::shape_inference::custom_ops {
namespace {

using node_reading::input_present;
using node_reading::invalid;
using ir::DataType;

// The attribute is optional, and absence means 0. A value of another kind yields the Invalid from
// int_attr_or, and a negative value is rejected here. The result is later subtracted from head_dim
// to size the FP8 cache row.
std::expected<std::int64_t, ShapeInferenceError> read_qk_rope_head_dim(const ir::Node& node) {
  auto v = int_attr_or(node, "qk_rope_head_dim", 0);
  if (v && *v < 0) return invalid(node.op_type, fmt::format("qk_rope_head_dim must be non-negative, got {}", *v));
  return v;
}

// Returns h/2 plus h/32, i.e. half a byte per value plus one byte for each block of 32. For h =
// 128 that is 64 + 4 = 68.
std::expected<std::int64_t, ShapeInferenceError> fp4_row_width(const ir::Node& node, std::int64_t h) {
  if (h % 32 != 0) return invalid(node.op_type, fmt::format("FP4 logical width {} must be divisible by 32", h));
  return h / 32 + h / 2;
}

// Input 3, the recurrent state, passed through to output 1.
void pass_state(InferenceContext& ctx) {
  // Needs a second output, a named slot 3 and a fourth entry in the context's inputs. When input
  // 3's type is unknown, output 1 is left unset rather than guessed.
  if (ctx.output_count() < 2 || !input_present(ctx.node(), 3) || ctx.inputs().size() < 4) return;
  if (const auto& state = ctx.input_type(3)) ctx.set_output(1, *state);
}

// Shorthand for a constant dimension, used by the handlers below.
DimExpr k(std::int64_t v) { return DimExpr::constant(v); }

}  // namespace

// Has three outcomes. It returns an empty optional when input i has no inferred type yet; callers
// treat that as nothing to infer and return success. It returns InvalidRank when the rank is not
// 4, and otherwise a copy of the four dims.
std::expected<std::optional<std::vector<DimExpr>>, ShapeInferenceError> require_rank4_input(
    const InferenceContext& ctx, std::size_t i) {
  const auto& t = ctx.input_type(i);
  if (!t) return std::optional<std::vector<DimExpr>>{};
  if (t->dims.size() != 4) return node_reading::invalid_rank(ctx.node().op_type, i, t->dims.size(), "expected rank 4");
  return std::optional<std::vector<DimExpr>>{t->dims};
}

// int_attr yields null for an attribute of another kind, so a wrong-typed value is reported as
// MissingAttribute rather than Invalid. Values below 1 are Invalid.
std::expected<std::int64_t, ShapeInferenceError> require_positive_int_attr(const ir::Node& node,
                                                                           std::string_view name) {
  const std::int64_t* v = node_reading::int_attr(node, name);
  if (!v) return std::unexpected(ShapeInferenceError::MissingAttribute{node.op_type, std::string(name)});
  if (*v < 1) return invalid(node.op_type, fmt::format("{} must be positive, got {}", name, *v));
  return *v;
}

// Unlike require_positive_int_attr, absence yields the fallback while a value of another kind is
// an error. A node may therefore omit these attributes but not give them another type.
std::expected<std::int64_t, ShapeInferenceError> int_attr_or(const ir::Node& node, std::string_view name,
                                                             std::int64_t fallback) {
  const ir::Attribute* a = node.attribute(name);
  if (!a) return fallback;
  if (const auto* v = a->get_if<std::int64_t>()) return *v;
  return invalid(node.op_type, fmt::format("{} must be an integer", name));
}

HandlerResult require_single_output(std::size_t output_count, const ir::Node& node) {
  if (output_count == 1) return {};
  return std::unexpected(ShapeInferenceError::Arity{node.op_type, "exactly 1 output(s)", output_count, true});
}

// Maps cache_format to the element type and width of one cache row. Example, fp8_e4m3_block64 with
// head_dim 576 and rope 64: the non-RoPE part is 512, i.e. 8 blocks of 64 at 65 bytes each (520),
// plus 2 bytes per RoPE element (128), giving Uint8 rows of 648. Each step is overflow-checked,
// and any failure becomes Invalid.
std::expected<std::pair<DataType, std::int64_t>, ShapeInferenceError> cache_format_layout(
    const ir::Node& node, std::string_view format, std::int64_t head_dim, std::int64_t rope) {
  if (format == "fp8_e4m3_block64") {
    std::int64_t d = 0;
    if (__builtin_sub_overflow(head_dim, rope, &d) || d < 0 || d % 64 != 0) {
      return invalid(node.op_type, "non-RoPE head width must be non-negative and divisible by 64");
    }
    std::int64_t blocks = 0;
    std::int64_t rope_bytes = 0;
    std::int64_t width = 0;
    if (__builtin_mul_overflow(d / 64, 65, &blocks) || __builtin_mul_overflow(rope, 2, &rope_bytes) ||
        __builtin_add_overflow(blocks, rope_bytes, &width)) {
      return invalid(node.op_type, "FP8 cache width overflow");
    }
    return std::pair{DataType::Uint8, width};
  }
  if (format == "fp4_e2m1_block32") {
    auto w = fp4_row_width(node, head_dim);
    if (!w) return std::unexpected(std::move(w.error()));
    return std::pair{DataType::Uint8, *w};
  }
  if (format == "f32") return std::pair{DataType::Float32, head_dim};
  return invalid(node.op_type, fmt::format("unsupported cache_format '{}'", format));
}

// Input 0 must be rank 4, with batch at axis 0 and sequence at axis 1. Output 0 copies its shape
// as Float32, and output 1 is the cache [batch, length, row_width]. Ratio 128 needs exactly three
// outputs; ratio 4 needs five or six outputs and the FP8 format. Outputs 0 and 1 are set before
// the output count is checked, so they stay recorded even when an Arity error follows.
HandlerResult infer_compressed_sparse_attention(InferenceContext& ctx) {
  const ir::Node& node = ctx.node();
  const std::string& op = node.op_type;
  auto a = require_rank4_input(ctx, 0);
  if (!a) return std::unexpected(std::move(a.error()));
  if (!*a) return {};
  const DimExpr& batch = (**a)[0];
  const DimExpr& seq = (**a)[1];
  auto ratio = require_positive_int_attr(node, "compression_ratio");
  if (!ratio) return std::unexpected(std::move(ratio.error()));
  if (*ratio != 4 && *ratio != 128) return invalid(op, fmt::format("compression_ratio must be 4 or 128, got {}", *ratio));
  // num_heads is read only to require that it is present and positive; no output uses it.
  if (auto heads = require_positive_int_attr(node, "num_heads"); !heads) return std::unexpected(std::move(heads.error()));
  auto head_dim = require_positive_int_attr(node, "head_dim");
  if (!head_dim) return std::unexpected(std::move(head_dim.error()));
  auto rope = read_qk_rope_head_dim(node);
  if (!rope) return std::unexpected(std::move(rope.error()));
  std::string format = "f32";
  if (const ir::Attribute* f = node.attribute("cache_format")) {
    const auto text = f->as_str();
    if (!text) return invalid(op, "cache_format must be a string");
    format = std::string(*text);
  }
  auto layout = cache_format_layout(node, format, *head_dim, *rope);
  if (!layout) return std::unexpected(std::move(layout.error()));
  const auto [row_type, row_width] = *layout;
  std::optional<DimExpr> length;
  // The compressed length comes from input 9 when that input is a known non-negative scalar, using
  // integer division: a total of 1000 with ratio 4 gives 250. Otherwise a fresh symbolic dim is
  // used, and outputs 1 and 3 share it.
  if (ctx.inputs().size() >= 10) {
    if (const auto& total = ctx.input_data(9); total && total->dims.empty() && !total->values.empty()) {
      if (const auto c = total->values.front().as_constant(); c && *c >= 0) length = k(*c / *ratio);
    }
  }
  if (!length) length = ctx.fresh_dim();
  ctx.set_output(0, InferredType{**a, DataType::Float32});
  ctx.set_output(1, InferredType{{batch, *length, k(row_width)}, row_type});
  const std::size_t outs = ctx.output_count();
  if (*ratio == 128) {
    if (outs != 3) {
      return std::unexpected(ShapeInferenceError::Arity{op, "exactly 3 outputs for compression_ratio=128", outs, true});
    }
    ctx.set_output(2, InferredType{{batch, k(128), k(2), k(*head_dim)}, DataType::Float32});
    return {};
  }
  if (outs != 5 && outs != 6) {
    return std::unexpected(ShapeInferenceError::Arity{op, "5 or 6 outputs for compression_ratio=4", outs, true});
  }
  // This check comes after the ratio-128 branch, so the FP8 requirement applies to ratio 4 alone.
  if (format != "fp8_e4m3_block64") return invalid(op, "compression_ratio=4 requires cache_format='fp8_e4m3_block64'");
  auto index_heads = require_positive_int_attr(node, "index_num_heads");
  if (!index_heads) return std::unexpected(std::move(index_heads.error()));
  auto index_dim = require_positive_int_attr(node, "index_head_dim");
  if (!index_dim) return std::unexpected(std::move(index_dim.error()));
  auto topk = require_positive_int_attr(node, "index_topk");
  if (!topk) return std::unexpected(std::move(topk.error()));
  auto index_width = fp4_row_width(node, *index_dim);
  if (!index_width) return std::unexpected(std::move(index_width.error()));
  std::int64_t h2 = 0;
  if (__builtin_mul_overflow(*head_dim, 2, &h2)) return invalid(op, fmt::format("{} doubled width overflow", *head_dim));
  std::int64_t d2 = 0;
  if (__builtin_mul_overflow(*index_dim, 2, &d2)) return invalid(op, fmt::format("{} doubled width overflow", *index_dim));
  ctx.set_output(2, InferredType{{batch, k(8), k(2), k(h2)}, DataType::Float32});
  ctx.set_output(3, InferredType{{batch, *length, k(*index_width)}, DataType::Uint8});
  ctx.set_output(4, InferredType{{batch, k(8), k(2), k(d2)}, DataType::Float32});
  if (outs == 6) {
    const auto l = length->as_constant();
    // When length is constant, the selected count is min(index_topk, length): topk 2048 with
    // length 250 gives 250. With a symbolic length it is a fresh dim.
    DimExpr selected = l ? k(std::min(*topk, *l)) : ctx.fresh_dim();
    ctx.set_output(5, InferredType{{batch, k(*index_heads), seq, std::move(selected)}, DataType::Int32});
  }
  return {};
}

// The output is [x0, x1, y2, y3, x3] from the two rank-4 inputs and keeps input 0's element type.
// An unknown type on either input leaves the output unset.
HandlerResult infer_sparse_kv_gather(InferenceContext& ctx) {
  if (auto ok = require_single_output(ctx.output_count(), ctx.node()); !ok) return ok;
  auto a = require_rank4_input(ctx, 0);
  if (!a) return std::unexpected(std::move(a.error()));
  if (!*a) return {};
  auto b = require_rank4_input(ctx, 1);
  if (!b) return std::unexpected(std::move(b.error()));
  if (!*b) return {};
  const auto& x = **a;
  const auto& y = **b;
  ctx.set_output(0, InferredType{{x[0], x[1], y[2], y[3], x[3]}, ctx.input_type(0)->dtype});
  return {};
}

// Output 0 repeats input 0's type. With exactly three outputs, outputs 1 and 2 both take input 1's
// shape and type. Their axis 2 is added to input 3's axis 2 when input 3 is a known rank-4 tensor.
HandlerResult infer_index_share(InferenceContext& ctx) {
  auto a = require_rank4_input(ctx, 0);
  if (!a) return std::unexpected(std::move(a.error()));
  if (!*a) return {};
  ctx.set_output(0, *ctx.input_type(0));
  if (ctx.output_count() != 3) return {};
  auto b = require_rank4_input(ctx, 1);
  if (!b) return std::unexpected(std::move(b.error()));
  if (!*b) return {};
  const auto& y = **b;
  DimExpr length = y[2];
  if (ctx.inputs().size() >= 4) {
    if (const auto& c = ctx.input_type(3); c && c->dims.size() == 4) length = DimExpr::add(c->dims[2], y[2]);
  }
  const InferredType shared{{y[0], y[1], length, y[3]}, ctx.input_type(1)->dtype};
  ctx.set_output(1, shared);
  ctx.set_output(2, shared);
  return {};
}

// Shared by MoE, QMoE and BlockQuantizedMoE: output 0 mirrors input 0.
HandlerResult infer_moe(InferenceContext& ctx) {
  if (auto ok = require_single_output(ctx.output_count(), ctx.node()); !ok) return ok;
  if (const auto& x = ctx.input_type(0)) ctx.set_output(0, *x);
  return {};
}

// Handles only gather_axis 0 with positive bits; other settings succeed without setting the
// output. The output shape is the indices' dims followed by data's dims after the first, with the
// scales' element type.
HandlerResult infer_gather_block_quantized(InferenceContext& ctx) {
  const ir::Node& node = ctx.node();
  auto axis = int_attr_or(node, "gather_axis", 0);
  if (!axis) return std::unexpected(std::move(axis.error()));
  auto bits = int_attr_or(node, "bits", 4);
  if (!bits) return std::unexpected(std::move(bits.error()));
  if (*axis != 0 || *bits <= 0) return {};
  if (ctx.inputs().size() < 3) return {};
  const auto& scales = ctx.input_type(2);
  const auto& data = ctx.input_type(0);
  const auto& indices = ctx.input_type(1);
  if (!scales || !data || !indices || data->dims.size() < 2) return {};
  // Example: Uint8 data [1000, 64] with bits 4 and indices [8, 16] gives [8, 16, 128], since the
  // last extent is multiplied by 8 / 4 = 2.
  std::vector<DimExpr> out = indices->dims;
  out.insert(out.end(), data->dims.begin() + 1, data->dims.end());
  // Only uint8 data packs several values per element; 4-bit element types already count values.
  if (*bits <= 4 && data->dtype == ir::DataType::Uint8) out.back() = DimExpr::mul(out.back(), k(8 / *bits));
  ctx.set_output(0, InferredType{std::move(out), scales->dtype});
  return {};
}

// Output 0 is [x0, x1, head * max(q_num_heads, kv_num_heads)], where head is input 2's last dim
// divided exactly by kv_num_heads. With a last dim of 512, kv 4 and q 8, head is 128 and the width
// 1024. A division that is not exact leaves head unknown. Heads of zero or rank other than 3 leave
// output 0 unset.
HandlerResult infer_linear_attention(InferenceContext& ctx) {
  const ir::Node& node = ctx.node();
  auto q = int_attr_or(node, "q_num_heads", 0);
  if (!q) return std::unexpected(std::move(q.error()));
  auto kv = int_attr_or(node, "kv_num_heads", 0);
  if (!kv) return std::unexpected(std::move(kv.error()));
  const auto& x = ctx.input_type(0);
  const auto& v = ctx.input_type(2);
  if (x && x->dims.size() == 3 && ctx.inputs().size() >= 3 && v && v->dims.size() == 3 && *q > 0 && *kv > 0) {
    DimExpr head = DimExpr::unknown();
    if (auto h = DimExpr::div_exact(v->dims[2], k(*kv))) head = std::move(*h);
    ctx.set_output(0, InferredType{{x->dims[0], x->dims[1], DimExpr::mul(head, k(std::max(*q, *kv)))}, x->dtype});
  }
  pass_state(ctx);
  return {};
}

HandlerResult infer_causal_conv_with_state(InferenceContext& ctx) {
  if (const auto& x = ctx.input_type(0)) ctx.set_output(0, *x);
  pass_state(ctx);
  return {};
}

HandlerResult infer_contrib_rotary_embedding(InferenceContext& ctx) {
  if (const auto& x = ctx.input_type(0)) ctx.set_output(0, *x);
  return {};
}

// CompressedSparseAttention is registered under both domains with the same handler.
void register_handlers(HandlerRegistry& r) {
  r.register_handler("com.microsoft", "MoE", 1, infer_moe);
  r.register_handler("com.microsoft", "QMoE", 1, infer_moe);
  r.register_handler("com.microsoft", "CausalConvWithState", 1, infer_causal_conv_with_state);
  r.register_handler("com.microsoft", "LinearAttention", 1, infer_linear_attention);
  r.register_handler("com.microsoft", "GatherBlockQuantized", 1, infer_gather_block_quantized);
  r.register_handler("com.microsoft", "RotaryEmbedding", 1, infer_contrib_rotary_embedding);
  r.register_handler("pkg.zelm", "BlockQuantizedMoE", 1, infer_moe);
  r.register_handler("pkg.zelm", "SparseKvGather", 1, infer_sparse_kv_gather);
  r.register_handler("pkg.zelm", "IndexShare", 1, infer_index_share);
  r.register_handler("pkg.zelm", "CompressedSparseAttention", 1, infer_compressed_sparse_attention);
  r.register_handler("com.microsoft", "CompressedSparseAttention", 1, infer_compressed_sparse_attention);
}

}  // namespace corvane::onnx::shape_inference::custom_ops

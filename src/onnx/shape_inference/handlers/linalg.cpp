// Matrix products (MatMul, Gemm, the fused and block-quantized contrib products) and the
// attention operators built on them.

#include <fmt/format.h>

#include "onnx/shape_inference/handlers/node_reading.h"
#include "onnx/shape_inference/handlers/handlers.h"
#include "onnx/shape_inference/registry.h"

namespace corvane::onnx::shape_inference::linalg {
namespace {

using node_reading::int_attr;
using node_reading::invalid;
using node_reading::invalid_rank;

// Reads an integer attribute as a boolean: absent counts as false and any nonzero value counts as
// true.
bool flag(const ir::Node& node, std::string_view name) {
  const std::int64_t* v = int_attr(node, name);
  return v && *v != 0;
}

// Shared by MatMul, FusedMatMulBias and FusedGemm; op only labels errors, and the output dtype
// comes from A.
HandlerResult matmul_named(InferenceContext& ctx, std::string_view op) {
  const auto& a = ctx.input_type(0);
  const auto& b = ctx.input_type(1);
  if (!a || !b) return {};
  auto dims = matmul_output_shape(ctx, a->dims, b->dims, op);
  if (!dims) return std::unexpected(std::move(dims.error()));
  ctx.set_output(0, InferredType{std::move(*dims), a->dtype});
  return {};
}

// Q's dims divided by a head count, or a fresh dimension when it does not divide exactly.
DimExpr head_size(InferenceContext& ctx, const DimExpr& width, std::int64_t heads) {
  if (auto q = DimExpr::div_exact(width, DimExpr::constant(heads))) return std::move(*q);
  return ctx.fresh_dim();
}

}  // namespace

// Follows the numpy matmul rule: a 1-D operand gets a unit dim added, and that dim is dropped from
// the result. For example, a=[3] and b=[2,3,4] become [1,3] and [2,3,4]; the contraction dims 3
// and 3 agree, the batch dims [] and [2] broadcast to [2], and since only b is kept the result is
// [2,4].
std::expected<std::vector<DimExpr>, ShapeInferenceError> matmul_output_shape(InferenceContext& ctx,
                                                                            std::span<const DimExpr> a_in,
                                                                            std::span<const DimExpr> b_in,
                                                                            std::string_view op) {
  if (a_in.empty() || b_in.empty()) return invalid(op, "operands must have rank \u2265 1");
  std::vector<DimExpr> a(a_in.begin(), a_in.end());
  std::vector<DimExpr> b(b_in.begin(), b_in.end());
  const bool a_promoted = a.size() == 1;
  const bool b_promoted = b.size() == 1;
  if (a_promoted) a.insert(a.begin(), DimExpr::constant(1));
  if (b_promoted) b.push_back(DimExpr::constant(1));
  const auto ka = a.back().as_constant();
  const auto kb = b[b.size() - 2].as_constant();
  // Only constant contraction dims can conflict; symbolic ones pass unchecked.
  if (ka && kb && *ka != *kb) return invalid(op, fmt::format("contraction mismatch: {} vs {}", *ka, *kb));
  // Batch dims are everything except each operand's last two, and they broadcast against each
  // other.
  auto out = broadcast_shapes(ctx, std::span<const DimExpr>(a).first(a.size() - 2),
                              std::span<const DimExpr>(b).first(b.size() - 2));
  if (!out) return std::unexpected(std::move(out.error()));
  if (!a_promoted) out->push_back(a[a.size() - 2]);
  if (!b_promoted) out->push_back(b.back());
  return out;
}

// Reorders an operand into [..., rows, cols]; rank 0 or 1 is returned unchanged. trans_batch moves
// the leading dim to just before the last one, so [B, M, K] becomes [M, B, K]; adding trans swaps
// the final pair, giving [M, K, B].
std::vector<DimExpr> fused_matmul_layout(std::span<const DimExpr> d, bool trans, bool trans_batch) {
  const std::size_t n = d.size();
  if (n <= 1) return {d.begin(), d.end()};
  std::vector<DimExpr> out;
  if (trans_batch) {
    out.assign(d.begin() + 1, d.end() - 1);
  } else {
    out.assign(d.begin(), d.end() - 2);
  }
  DimExpr first = trans_batch ? d[0] : d[n - 2];
  DimExpr second = d[n - 1];
  if (trans) std::swap(first, second);
  out.push_back(std::move(first));
  out.push_back(std::move(second));
  return out;
}

HandlerResult infer_matmul(InferenceContext& ctx) { return matmul_named(ctx, "MatMul"); }
HandlerResult infer_fused_matmul_bias(InferenceContext& ctx) { return matmul_named(ctx, "FusedMatMulBias"); }
HandlerResult infer_fused_gemm(InferenceContext& ctx) { return matmul_named(ctx, "FusedGemm"); }

HandlerResult infer_gemm(InferenceContext& ctx) {
  const auto& a = ctx.input_type(0);
  const auto& b = ctx.input_type(1);
  if (!a || !b) return {};
  // Gemm accepts only rank-2 operands; the contraction dims and any third input are not examined.
  if (a->dims.size() != 2) return invalid_rank("Gemm", 0, a->dims.size(), "Gemm operands must be rank-2");
  if (b->dims.size() != 2) return invalid_rank("Gemm", 1, b->dims.size(), "Gemm operands must be rank-2");
  const ir::Node& node = ctx.node();
  // transA picks which of A's dims is M; for example, A = [K, M] with transA=1 takes dims[1].
  // transB picks N from B in the same way.
  DimExpr m = flag(node, "transA") ? a->dims[1] : a->dims[0];
  DimExpr n = flag(node, "transB") ? b->dims[0] : b->dims[1];
  ctx.set_output(0, InferredType{{std::move(m), std::move(n)}, a->dtype});
  return {};
}

HandlerResult infer_fused_matmul(InferenceContext& ctx) {
  const auto& a = ctx.input_type(0);
  const auto& b = ctx.input_type(1);
  if (!a || !b) return {};
  const ir::Node& node = ctx.node();
  // Each operand is rearranged by its own flags before the common matmul rule is applied.
  const auto la = fused_matmul_layout(a->dims, flag(node, "transA"), flag(node, "transBatchA"));
  const auto lb = fused_matmul_layout(b->dims, flag(node, "transB"), flag(node, "transBatchB"));
  auto dims = matmul_output_shape(ctx, la, lb, "FusedMatMul");
  if (!dims) return std::unexpected(std::move(dims.error()));
  ctx.set_output(0, InferredType{std::move(*dims), a->dtype});
  return {};
}

HandlerResult infer_matmul_nbits(InferenceContext& ctx) {
  const auto& a = ctx.input_type(0);
  if (!a) return {};
  const std::string& op = ctx.node().op_type;
  // N is required and replaces the activation's last dim; for example, [B, S, K] with N=4096 gives
  // [B, S, 4096].
  const std::int64_t* n = int_attr(ctx.node(), "N");
  if (!n) return std::unexpected(ShapeInferenceError::MissingAttribute{op, "N"});
  if (a->dims.empty()) return invalid_rank(op, 0, 0, "activation input must have rank \u2265 1");
  std::vector<DimExpr> dims = a->dims;
  dims.back() = DimExpr::constant(*n);
  ctx.set_output(0, InferredType{std::move(dims), a->dtype});
  return {};
}

HandlerResult infer_fused_attention(InferenceContext& ctx) {
  const auto& q = ctx.input_type(0);
  const auto& k = ctx.input_type(1);
  const auto& v = ctx.input_type(2);
  if (!q || !k || !v) return {};
  std::vector<DimExpr> kt = k->dims;
  // Unless k_transposed is set, K's last two dims are swapped to form Kᵀ, so Q·Kᵀ gives the scores
  // and scores·V gives the output; both products are checked by matmul_output_shape.
  if (!flag(ctx.node(), "k_transposed") && kt.size() >= 2) std::swap(kt[kt.size() - 1], kt[kt.size() - 2]);
  auto scores = matmul_output_shape(ctx, q->dims, kt, "FusedAttention");
  if (!scores) return std::unexpected(std::move(scores.error()));
  auto out = matmul_output_shape(ctx, *scores, v->dims, "FusedAttention");
  if (!out) return std::unexpected(std::move(out.error()));
  ctx.set_output(0, InferredType{std::move(*out), q->dtype});
  return {};
}

HandlerResult infer_attention(InferenceContext& ctx) {
  const auto& q = ctx.input_type(0);
  const auto& k = ctx.input_type(1);
  const auto& v = ctx.input_type(2);
  if (!q || !k || !v) return {};
  const std::size_t rank = q->dims.size();
  // Q, K and V must share a single rank, either 3 or 4.
  if ((rank != 3 && rank != 4) || k->dims.size() != rank || v->dims.size() != rank) {
    return invalid("Attention", fmt::format("Q, K, V must all be rank 3 or 4 (got Q={}, K={}, V={})", rank,
                                            k->dims.size(), v->dims.size()));
  }
  DimExpr batch, hq, sq, dq, hkv, skv, dv;
  // Rank 4 is read as [batch, heads, seq, head_size].
  if (rank == 4) {
    batch = q->dims[0];
    hq = q->dims[1];
    sq = q->dims[2];
    dq = q->dims[3];
    hkv = k->dims[1];
    skv = k->dims[2];
    dv = v->dims[3];
  } else {
    // Rank 3 is read as [batch, seq, hidden]: head counts come from the attributes, and head sizes
    // are each hidden width divided by its head count.
    const std::int64_t* qh = int_attr(ctx.node(), "q_num_heads");
    if (!qh) return invalid("Attention", "3D inputs require the `q_num_heads` attribute");
    const std::int64_t* kvh = int_attr(ctx.node(), "kv_num_heads");
    if (!kvh) return invalid("Attention", "3D inputs require the `kv_num_heads` attribute");
    hq = DimExpr::constant(*qh);
    hkv = DimExpr::constant(*kvh);
    batch = q->dims[0];
    sq = q->dims[1];
    skv = k->dims[1];
    dq = head_size(ctx, q->dims[2], *qh);
    dv = head_size(ctx, v->dims[2], *kvh);
  }
  DimExpr total = skv;
  // When input 4 is present and rank 4, its dim 2 is added to the current kv length; for example,
  // a past of 10 plus 1 new token gives a total of 11.
  if (ctx.inputs().size() >= 5) {
    if (const auto& past = ctx.input_type(4); past && past->dims.size() == 4) total = DimExpr::add(past->dims[2], skv);
  }
  if (rank == 4) {
    ctx.set_output(0, InferredType{{batch, hq, sq, dv}, q->dtype});
  } else {
    // The rank-3 output folds the heads back into the width as hq * dv.
    ctx.set_output(0, InferredType{{batch, sq, DimExpr::mul(hq, dv)}, q->dtype});
  }
  // Outputs 1 to 3 are set only when the node declares them; their dims use the kv head count and
  // the total sequence length computed above.
  const std::size_t outs = ctx.output_count();
  if (outs >= 2) ctx.set_output(1, InferredType{{batch, hkv, total, dq}, q->dtype});
  if (outs >= 3) ctx.set_output(2, InferredType{{batch, hkv, total, dv}, v->dtype});
  if (outs >= 4) ctx.set_output(3, InferredType{{batch, hq, sq, total}, q->dtype});
  return {};
}

HandlerResult infer_multi_head_attention(InferenceContext& ctx) {
  const auto& q = ctx.input_type(0);
  const auto& k = ctx.input_type(1);
  const auto& v = ctx.input_type(2);
  if (!q || !k || !v) return {};
  constexpr std::string_view kOp = "MultiHeadAttention";
  // Only a rank-3 query is handled; any other rank is rejected.
  if (q->dims.size() != 3) {
    return invalid(kOp, fmt::format("query must be rank 3 `(batch, sequence, hidden)`; packed-QKV layouts are "
                                    "unsupported (got rank {})",
                                    q->dims.size()));
  }
  const std::size_t kr = k->dims.size();
  if ((kr != 3 && kr != 4) || v->dims.size() != kr) {
    return invalid(kOp, fmt::format("key and value must both be rank 3 `(batch, kv_sequence, hidden)` or rank 4 "
                                    "`(batch, num_heads, kv_sequence, head_size)` (got key={}, value={})",
                                    kr, v->dims.size()));
  }
  const std::int64_t* heads = int_attr(ctx.node(), "num_heads");
  if (!heads) return invalid(kOp, "missing required `num_heads` attribute");
  const DimExpr h = DimExpr::constant(*heads);
  const DimExpr& batch = q->dims[0];
  const DimExpr& seq = q->dims[1];
  DimExpr dk, dv, vh;
  // Rank-4 K and V give head sizes directly, so the output width is h * dv. Rank-3 K and V are
  // split by num_heads, and the output keeps V's hidden width.
  if (kr == 4) {
    dk = k->dims[3];
    dv = v->dims[3];
    vh = DimExpr::mul(h, v->dims[3]);
  } else {
    dk = head_size(ctx, k->dims[2], *heads);
    dv = head_size(ctx, v->dims[2], *heads);
    vh = v->dims[2];
  }
  // The kv sequence length sits at dim 1 in the rank-3 layout and at dim 2 in the rank-4 layout.
  const DimExpr& skv = kr == 3 ? k->dims[1] : k->dims[2];
  DimExpr total = skv;
  if (ctx.inputs().size() >= 7) {
    // Here the past key is input 6; its dim 2 extends the total length just as in Attention.
    if (const auto& past = ctx.input_type(6); past && past->dims.size() == 4) total = DimExpr::add(past->dims[2], skv);
  }
  ctx.set_output(0, InferredType{{batch, seq, vh}, q->dtype});
  const std::size_t outs = ctx.output_count();
  if (outs >= 2) ctx.set_output(1, InferredType{{batch, h, total, dk}, q->dtype});
  if (outs >= 3) ctx.set_output(2, InferredType{{batch, h, total, dv}, v->dtype});
  if (outs >= 4) ctx.set_output(3, InferredType{{batch, h, seq, total}, q->dtype});
  return {};
}

void register_handlers(HandlerRegistry& r) {
  r.register_handler("", "MatMul", 1, infer_matmul);
  r.register_handler("", "Gemm", 1, infer_gemm);
  r.register_handler("pkg.zelm", "BlockQuantizedMatMul", 1, infer_matmul_nbits);
  // MatMulNBits and BlockQuantizedMatMul share one handler, which keeps the activation's leading
  // dims and takes the last dim from the N attribute.
  r.register_handler("com.microsoft", "MatMulNBits", 1, infer_matmul_nbits);
  r.register_handler("com.microsoft", "FusedMatMul", 1, infer_fused_matmul);
  r.register_handler("com.microsoft", "FusedMatMulBias", 1, infer_fused_matmul_bias);
  r.register_handler("com.microsoft", "FusedGemm", 1, infer_fused_gemm);
  r.register_handler("com.microsoft", "FusedAttention", 1, infer_fused_attention);
  r.register_handler("", "Attention", 23, infer_attention);
  r.register_handler("com.microsoft", "MultiHeadAttention", 1, infer_multi_head_attention);
}

}  // namespace corvane::onnx::shape_inference::linalg

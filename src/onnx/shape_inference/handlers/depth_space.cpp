/*
 * Shape inference for the DepthToSpace and SpaceToDepth operators on rank-4 [N, C, H, W] inputs.
 * Both handlers start with open, which checks the rank and a positive blocksize and computes
 * blocksize² with an overflow check. When input 0's type is unknown, open yields nothing and the
 * handler leaves output 0 unset. DepthToSpace divides C by blocksize² and multiplies H and W by
 * blocksize, and SpaceToDepth does the reverse. register_handlers binds each handler to the
 * default domain at its listed opsets.
 */
#include <fmt/format.h>

#include "onnx/shape_inference/handlers/handlers.h"
#include "onnx/shape_inference/handlers/node_reading.h"
#include "onnx/shape_inference/registry.h"

namespace corvane::onnx::shape_inference::depth_space {
namespace {

using namespace node_reading;

// Checked values handed from open to both handlers; block_sq is block * block, already proven to
// fit in i64.
struct Opening {
  std::vector<DimExpr> dims;  // [N, C, H, W]
  ir::DataType dtype;
  std::int64_t block;
  std::int64_t block_sq;
};

// The checks both operators start with; nothing when input 0's type is unknown.
std::expected<std::optional<Opening>, ShapeInferenceError> open(const InferenceContext& ctx, std::string_view op) {
  const auto& x = ctx.input_type(0);
  if (!x) return std::nullopt;
  if (x->dims.size() != 4) return invalid_rank(op, 0, x->dims.size(), "input must have shape [N, C, H, W]");
  const std::int64_t* b = int_attr(ctx.node(), "blocksize");
  if (!b) return missing_attribute(op, "blocksize");
  if (*b <= 0) return invalid(op, fmt::format("blocksize must be positive, found {}", *b));
  std::int64_t sq = 0;
  // block_sq becomes a constant dimension and a divisor, so it must fit in i64; for example, a
  // blocksize of 2^32 squares past the i64 range and is rejected here.
  if (__builtin_mul_overflow(*b, *b, &sq)) {
    return invalid(op, fmt::format("blocksize\u00b2 overflows i64 for blocksize {}", *b));
  }
  return Opening{x->dims, x->dtype, *b, sq};
}

}  // namespace

HandlerResult infer_depth_to_space(InferenceContext& ctx) {
  auto opened = open(ctx, "DepthToSpace");
  if (!opened) return std::unexpected(std::move(opened.error()));
  // An untyped input is not an error: the handler succeeds without setting any output.
  if (!*opened) return {};
  const Opening& o = **opened;
  // mode is optional and only validated: DCR and CRD produce the same output dims, so the value
  // never reaches the shape.
  if (const ir::Attribute* mode = ctx.node().attribute("mode")) {
    const auto text = mode->as_str();
    if (!text) return invalid("DepthToSpace", "mode must be the string DCR or CRD");
    if (*text != "DCR" && *text != "CRD") return invalid("DepthToSpace", fmt::format("mode must be DCR or CRD, found {}", *text));
  }
  const DimExpr sq = DimExpr::constant(o.block_sq);
  DimExpr c;
  // With a constant channel count the divisibility is checked exactly; for example, C=12 with
  // blocksize 2 gives 12/4 = 3 channels, while C=10 is rejected.
  if (const auto cv = o.dims[1].as_constant()) {
    if (*cv % o.block_sq != 0) {
      return invalid("DepthToSpace",
                     fmt::format("channel dimension {} is not divisible by blocksize\u00b2 ({})", *cv, o.block_sq));
    }
    c = DimExpr::constant(*cv / o.block_sq);
  } else {
    // For a symbolic channel dim, div_exact gives a quotient only when it can prove the division
    // exact; otherwise the channel becomes a fresh unknown dim rather than an error.
    auto q = DimExpr::div_exact(o.dims[1], sq);
    c = q ? std::move(*q) : ctx.fresh_dim();
  }
  const DimExpr b = DimExpr::constant(o.block);
  // H and W grow by blocksize; for example, [1, 12, 5, 7] with blocksize 2 yields [1, 3, 10, 14].
  ctx.set_output(0, InferredType{{o.dims[0], std::move(c), DimExpr::mul(o.dims[2], b), DimExpr::mul(o.dims[3], b)}, o.dtype});
  return {};
}

HandlerResult infer_space_to_depth(InferenceContext& ctx) {
  auto opened = open(ctx, "SpaceToDepth");
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return {};
  const Opening& o = **opened;
  // Only constant H and W can be checked here; symbolic extents pass and are handled by the
  // div_exact fallback below.
  for (const auto& [i, word] : {std::pair<std::size_t, const char*>{2, "height"}, {3, "width"}}) {
    if (const auto v = o.dims[i].as_constant(); v && *v % o.block != 0) {
      return invalid("SpaceToDepth", fmt::format("{} dimension {} is not divisible by blocksize ({})", word, *v, o.block));
    }
  }
  const DimExpr b = DimExpr::constant(o.block);
  auto h = DimExpr::div_exact(o.dims[2], b);
  DimExpr hd = h ? std::move(*h) : ctx.fresh_dim();
  auto w = DimExpr::div_exact(o.dims[3], b);
  DimExpr wd = w ? std::move(*w) : ctx.fresh_dim();
  // Channels grow by blocksize² and H and W shrink by blocksize; for example, [1, 3, 10, 14] with
  // blocksize 2 gives [1, 12, 5, 7].
  ctx.set_output(0, InferredType{{o.dims[0], DimExpr::mul(o.dims[1], DimExpr::constant(o.block_sq)), std::move(hd),
                                  std::move(wd)},
                                 o.dtype});
  return {};
}

void register_handlers(HandlerRegistry& r) {
  for (const std::uint64_t v : {1, 11, 13}) r.register_handler("", "DepthToSpace", v, infer_depth_to_space);
  for (const std::uint64_t v : {1, 13}) r.register_handler("", "SpaceToDepth", v, infer_space_to_depth);
}

}  // namespace corvane::onnx::shape_inference::depth_space

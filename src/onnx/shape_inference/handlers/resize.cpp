/*
 * Infers Resize output shapes for two forms. The opset-10 form takes scales as input 1; the
 * opset-11 form takes roi, scales and sizes as inputs 1 to 3. Known input extents are scaled, or
 * set from sizes, and stored as constants. Axes that cannot be worked out get fresh dims, and when
 * the scales or sizes values are unknown, every axis does. Errors come only from malformed 1-D
 * inputs, conflicting or mis-sized parameters, unknown policies and results outside int64.
 */
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "onnx/shape_inference/handlers/handlers.h"
#include "onnx/shape_inference/handlers/node_reading.h"
#include "onnx/shape_inference/registry.h"

namespace corvane::onnx::shape_inference::resize {
namespace {

using namespace node_reading;

constexpr std::string_view kOp = "Resize";

// An absent input, or one whose type is unknown, passes; only a known rank other than 1 is an
// error.
HandlerResult require_1d_input(const InferenceContext& ctx, std::size_t index) {
  if (!input_present(ctx.node(), index)) return {};
  const auto& t = ctx.input_type(index);
  if (!t || t->dims.size() == 1) return {};
  return invalid_rank(kOp, index, t->dims.size(), "input must be a 1-D tensor");
}

// True only for a rank-1 type whose extent is the constant 0, which the handlers treat as not
// given. An unknown extent does not count.
bool is_empty_1d_input(const InferenceContext& ctx, std::size_t i) {
  const auto& t = ctx.input_type(i);
  return t && t->dims.size() == 1 && t->dims[0].as_constant() == 0;
}

// Float contents of a vector input's data.
std::optional<std::vector<double>> vector_floats(const InferenceContext& ctx, std::size_t i) {
  // Requires data with at least one dim and float values; scalar data or data without floats gives
  // nullopt.
  const auto& data = ctx.input_data(i);
  if (!data || data->dims.empty() || !data->floats) return std::nullopt;
  return *data->floats;
}

// Returns nullopt as soon as any selected extent is not a constant.
std::optional<std::vector<std::int64_t>> known_values_at_axes(const std::vector<DimExpr>& dims,
                                                              std::span<const std::size_t> axes) {
  std::vector<std::int64_t> out;
  for (const std::size_t a : axes) {
    const auto v = dims[a].as_constant();
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

struct Fraction {
  std::int64_t num;
  std::int64_t den;
};

// The smallest ("not_larger") or largest ("not_smaller") of sizes[k] / extents[k], compared
// exactly; the earlier one wins a tie.
std::optional<Fraction> select_aspect_ratio(std::string_view policy, std::span<const std::int64_t> sizes,
                                            std::span<const std::int64_t> extents) {
  std::optional<Fraction> best;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const Fraction f{sizes[k], extents[k]};
    if (!best) {
      best = f;
      continue;
    }
    // Cross-multiplying in 128 bits compares the fractions exactly; the caller makes sure
    // denominators are positive. For sizes [4,6] over extents [2,2], not_larger keeps 4/2 and
    // not_smaller takes 6/2.
    const Int128 lhs = static_cast<Int128>(f.num) * best->den;
    const Int128 rhs = static_cast<Int128>(best->num) * f.den;
    if (policy == "not_larger" ? lhs < rhs : lhs > rhs) best = f;
  }
  return best;
}

// Rounds a * n / d to the nearest integer with halves going up, for positive d. Example: a 3, n 5,
// d 2 gives 15/2 = 7 remainder 1, and 2 x 1 >= 2, so the result is 8.
std::expected<std::int64_t, ShapeInferenceError> ratio_extent(std::int64_t a, std::int64_t n, std::int64_t d) {
  const Int128 p = static_cast<Int128>(a) * n;
  Int128 q = floor_div(p, d);
  const Int128 rem = p - q * d;
  if (2 * rem >= d) ++q;
  if (q > kI64Max) return invalid(kOp, fmt::format("inferred extent {} exceeds isize::MAX", to_decimal(q)));
  return static_cast<std::int64_t>(q);
}

// Gives output 0 the given rank with all fresh dims and reports success; this is the fallback when
// values are unknown.
HandlerResult fresh_output(InferenceContext& ctx, std::size_t rank, ir::DataType dtype) {
  ctx.set_output(0, InferredType{ctx.fresh_dims(rank), dtype});
  return {};
}

}  // namespace

// Text of a scale for error messages; NaN and the infinities get fixed spellings.
std::string format_scale(double s) {
  if (std::isnan(s)) return "NaN";
  if (std::isinf(s)) return s < 0 ? "-inf" : "inf";
  // Shortest digits that read back to the same double, in positional notation.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Rejects zero, negative, NaN and infinite scales, and negative extents. Example: extent 3 with
// scale 1.5 gives 4.5, truncated to 4.
std::expected<std::int64_t, ShapeInferenceError> scaled_extent(std::int64_t c, double s) {
  if (!std::isfinite(s) || !(s > 0) || c < 0) return invalid(kOp, fmt::format("invalid scale {}", format_scale(s)));
  // The product in single precision, truncated, as ONNX Runtime and ONNX compute it: the exact
  // product of the scale's binary value differs from it about once in twenty (10 x 0.7 is 7
  // there, not 6). Scales are float32 tensors, so the narrowing is exact.
  const float product = static_cast<float>(c) * static_cast<float>(s);
  // The constant is 2^63 as a float. Anything not below it, an infinite product included, cannot
  // become an int64.
  if (!(product < 9223372036854775808.0f)) return invalid(kOp, "inferred extent exceeds isize::MAX");
  return static_cast<std::int64_t>(product);
}

// Scales is input 1 and must cover every axis; unknown scale data makes every dim fresh. An
// unknown input extent gets a fresh dim even with a scale of 1.
HandlerResult infer_resize_10(InferenceContext& ctx) {
  if (ctx.inputs().empty() || !ctx.input_type(0)) return {};
  std::vector<DimExpr> x = ctx.input_type(0)->dims;
  const ir::DataType t = ctx.input_type(0)->dtype;
  const std::size_t r = x.size();
  if (auto ok = require_1d_input(ctx, 1); !ok) return ok;
  const auto scales = ctx.inputs().size() >= 2 ? vector_floats(ctx, 1) : std::nullopt;
  if (!scales) return fresh_output(ctx, r, t);
  if (scales->size() != r) {
    return invalid(kOp, fmt::format("scales has {} values but input rank is {}", scales->size(), r));
  }
  for (std::size_t k = 0; k < r; ++k) {
    if (const auto c = x[k].as_constant()) {
      auto e = scaled_extent(*c, (*scales)[k]);
      if (!e) return std::unexpected(std::move(e.error()));
      x[k] = DimExpr::constant(*e);
    } else {
      x[k] = ctx.fresh_dim();
    }
  }
  ctx.set_output(0, InferredType{std::move(x), t});
  return {};
}

HandlerResult infer_resize_11(InferenceContext& ctx) {
  const ir::Node& node = ctx.node();
  if (ctx.inputs().empty() || !ctx.input_type(0)) return {};
  std::vector<DimExpr> x = ctx.input_type(0)->dims;
  const ir::DataType t = ctx.input_type(0)->dtype;
  const std::size_t r = x.size();
  // roi must be 1-D only in tf_crop_and_resize mode; otherwise its shape is not checked.
  if (const ir::Attribute* a = node.attribute("coordinate_transformation_mode")) {
    if (const auto* text = a->get_if<std::string>(); text && *text == "tf_crop_and_resize") {
      if (auto ok = require_1d_input(ctx, 1); !ok) return ok;
    }
  }
  for (const std::size_t i : {std::size_t{2}, std::size_t{3}}) {
    if (auto ok = require_1d_input(ctx, i); !ok) return ok;
  }
  const auto scales = ctx.inputs().size() >= 3 ? vector_floats(ctx, 2) : std::nullopt;
  std::optional<std::vector<std::int64_t>> sizes;
  if (ctx.inputs().size() >= 4 && ctx.input_data(3)) sizes = known_integers(ctx.input_data(3)->values);
  // A parameter counts as given when it is listed, is not an empty 1-D placeholder, and is not
  // known to hold no values. Unknown data still counts, so it can conflict with the other
  // parameter.
  const bool scales_given = input_present(node, 2) && !is_empty_1d_input(ctx, 2) && (!scales || !scales->empty());
  const bool sizes_given = input_present(node, 3) && !is_empty_1d_input(ctx, 3) && (!sizes || !sizes->empty());
  if (scales_given && sizes_given) return invalid(kOp, "scales and sizes cannot both be provided");

  std::vector<std::size_t> axes;
  const auto* axes_attr = ints_attr(node, "axes");
  // Absent or empty axes select every axis; listed axes are normalized and must be in range and
  // unique. sizes or scales then hold one value per selected axis, in that order.
  if (axes_attr && !axes_attr->empty()) {
    const auto rank = static_cast<std::int64_t>(r);
    for (const std::int64_t a : *axes_attr) {
      const std::int64_t n = a < 0 ? a + rank : a;
      if (n < 0 || n >= rank) return invalid(kOp, fmt::format("axis {} is out of range for rank {}", a, r));
      const auto axis = static_cast<std::size_t>(n);
      if (std::find(axes.begin(), axes.end(), axis) != axes.end()) {
        return invalid(kOp, fmt::format("axis {} appears more than once", n));
      }
      axes.push_back(axis);
    }
  } else {
    for (std::size_t i = 0; i < r; ++i) axes.push_back(i);
  }
  const std::size_t n = axes.size();
  const ir::Attribute* policy_attr = node.attribute("keep_aspect_ratio_policy");
  const auto policy = policy_attr ? policy_attr->as_str() : std::nullopt;

  if (sizes_given) {
    if (!sizes) return fresh_output(ctx, r, t);
    if (sizes->size() != n) {
      return invalid(kOp, fmt::format("sizes has {} values but {} resize axes were selected", sizes->size(), n));
    }
    const std::string_view p = policy.value_or("stretch");
    if (p != "stretch" && p != "not_larger" && p != "not_smaller") {
      return invalid(kOp, fmt::format("unknown keep_aspect_ratio_policy {}", p));
    }
    std::vector<std::int64_t> s = *sizes;
    // The non-stretch policies pick one ratio for all selected axes. Example: extents [2,4], sizes
    // [4,4] and not_larger give ratios 2 and 1, so 1 wins and the extents stay [2,4]. not_smaller
    // picks 2 and gives [4,8].
    if (p != "stretch") {
      const auto e = known_values_at_axes(x, axes);
      if (!e) return fresh_output(ctx, r, t);
      const auto non_positive = [](std::int64_t v) { return v <= 0; };
      // Unknown or non-positive values give no usable ratio here, so the output falls back to
      // fresh dims instead of an error.
      if (std::any_of(s.begin(), s.end(), non_positive) || std::any_of(e->begin(), e->end(), non_positive)) {
        return fresh_output(ctx, r, t);
      }
      const Fraction f = select_aspect_ratio(p, s, *e).value_or(Fraction{1, 1});
      for (std::size_t k = 0; k < n; ++k) {
        auto v = ratio_extent((*e)[k], f.num, f.den);
        if (!v) return std::unexpected(std::move(v.error()));
        s[k] = *v;
      }
    }
    // Under stretch a non-positive size is not rejected; that axis just gets a fresh dim.
    for (std::size_t k = 0; k < n; ++k) x[axes[k]] = s[k] > 0 ? DimExpr::constant(s[k]) : ctx.fresh_dim();
    ctx.set_output(0, InferredType{std::move(x), t});
    return {};
  }
  if (!scales_given) return fresh_output(ctx, r, t);
  // The policy check comes before the data check, so a non-stretch policy with scales fails even
  // when their values are unknown.
  if (policy && *policy != "stretch") return invalid(kOp, "scales requires keep_aspect_ratio_policy=stretch");
  if (!scales) return fresh_output(ctx, r, t);
  if (scales->size() != n) {
    return invalid(kOp, fmt::format("scales has {} values but {} resize axes were selected", scales->size(), n));
  }
  // Only the selected axes are changed, and scales[k] applies to axes[k].
  for (std::size_t k = 0; k < n; ++k) {
    if (const auto c = x[axes[k]].as_constant()) {
      auto e = scaled_extent(*c, (*scales)[k]);
      if (!e) return std::unexpected(std::move(e.error()));
      x[axes[k]] = DimExpr::constant(*e);
    } else {
      x[axes[k]] = ctx.fresh_dim();
    }
  }
  ctx.set_output(0, InferredType{std::move(x), t});
  return {};
}

void register_handlers(HandlerRegistry& r) {
  r.register_handler("", "Resize", 10, infer_resize_10);
  r.register_handler("", "Resize", 11, infer_resize_11);
}

}  // namespace corvane::onnx::shape_inference::resize

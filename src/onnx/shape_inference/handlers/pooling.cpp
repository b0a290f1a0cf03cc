/*
 * Infers output shapes for Conv, MaxPool, AveragePool, the global pools and Pad. Each handler
 * reads the node's integer attributes and widens them to 128 bits, so that extents and paddings
 * can be added without overflow. It checks each computed extent against the int64 maximum before
 * storing it as a constant dim. A spatial axis whose input extent is unknown gets a fresh dim from
 * the context instead. Pooling reports malformed attributes as errors, while Conv pads or trims
 * them with defaults. Pad takes its amounts and axes from attributes or from known input data.
 */
#include <algorithm>

#include <fmt/format.h>

#include "onnx/shape_inference/handlers/handlers.h"
#include "onnx/shape_inference/handlers/node_reading.h"
#include "onnx/shape_inference/registry.h"

namespace corvane::onnx::shape_inference::pooling {
namespace {

using ir::DataType;
using namespace node_reading;

std::string i128(Int128 v) { return to_decimal(v); }

// An absent ceil_mode or a value of 0 means floor rounding.
bool ceil_mode_on(const ir::Node& node) {
  const std::int64_t* c = int_attr(node, "ceil_mode");
  return c && *c != 0;
}

// A listed attribute must hold exactly count values, so strides [2] on a pool with two spatial
// axes is an error. An absent attribute is an error only when required; otherwise the result is
// count copies of fill.
std::expected<std::vector<std::int64_t>, ShapeInferenceError> read_spatial_ints(const ir::Node& node,
                                                                                std::string_view name,
                                                                                std::size_t count,
                                                                                std::int64_t fill,
                                                                                bool required) {
  if (const auto* list = ints_attr(node, name)) {
    if (list->size() != count) {
      return invalid(node.op_type,
                     fmt::format("attribute {} has {} values but spatial rank is {}", name, list->size(), count));
    }
    return *list;
  }
  if (required) return missing_attribute(node.op_type, name);
  return std::vector<std::int64_t>(count, fill);
}

// Unlike read_spatial_ints, a wrong length is not an error: extra values are dropped and missing
// ones get fill, so Conv never fails on attribute length.
std::vector<std::int64_t> read_ints_resized(const ir::Node& node, std::string_view name, std::size_t count,
                                            std::int64_t fill) {
  std::vector<std::int64_t> out;
  if (const auto* list = ints_attr(node, name)) out = *list;
  out.resize(count, fill);
  return out;
}

// Conv's output extent of one axis, computed exactly; truncating division as ONNX does.
Int128 conv_extent(AutoPad mode, Int128 x, Int128 k, Int128 s, Int128 dl, Int128 pb, Int128 pe, bool ceil_mode) {
  // Example with x 8, k 3, s 2 and no padding: eff is 3 and n is 5. Floor mode gives 5/2+1 = 3 and
  // ceil mode gives (5+1)/2+1 = 4. The SAME modes give (8+1)/2 = 4 from x and s alone, ignoring
  // kernel and pads.
  const Int128 eff = (k - 1) * dl + 1;
  Int128 q = 0;
  switch (mode) {
    case AutoPad::SameUpper:
    case AutoPad::SameLower: q = (x + s - 1) / s; break;
    case AutoPad::Valid: q = (x - eff) / s + 1; break;
    case AutoPad::NotSet: {
      const Int128 n = x + pb + pe - eff;
      q = ceil_mode ? (n + s - 1) / s + 1 : n / s + 1;
      break;
    }
  }
  // A kernel wider than the padded input drives q to 0 or below, and that is clamped to an empty
  // extent.
  return q > 0 ? q : 0;
}

}  // namespace

// An absent or non-string attribute, or any text other than the three handled, gives NotSet.
AutoPad read_auto_pad(const ir::Node& node) {
  const ir::Attribute* a = node.attribute("auto_pad");
  const auto text = a ? a->as_str() : std::nullopt;
  if (!text) return AutoPad::NotSet;
  if (*text == "SAME_UPPER") return AutoPad::SameUpper;
  if (*text == "SAME_LOWER") return AutoPad::SameLower;
  if (*text == "VALID") return AutoPad::Valid;
  return AutoPad::NotSet;
}

// eff is the dilated kernel span. Floor mode counts the windows that fit inside the padded input,
// clamped at 0. Ceil mode also counts a partial last window, but only if it starts before the end
// padding. With x 5, k 2, s 2 this gives 3. With x 4 and pe 1, ceil(3/2) is 2 and start 4 is not
// below 4, so the result stays 2.
std::expected<Int128, ShapeInferenceError> pool_output_extent(Int128 x, Int128 k, Int128 s, Int128 dl, Int128 pb,
                                                              Int128 pe, bool ceil_mode, std::string_view op) {
  const Int128 eff = (k - 1) * dl + 1;
  const Int128 m = x + pb + pe - eff;
  if (!ceil_mode) {
    const Int128 q = floor_div(m, s);
    return q < 0 ? 0 : q + 1;
  }
  const Int128 q = ceil_div(m, s);
  if (q < 0) return 0;
  Int128 start = 0;
  if (__builtin_mul_overflow(q, s, &start)) return invalid(op, "pooling window arithmetic overflowed");
  return start < x + pb ? q + 1 : q;
}

// The input must be at least [N, C]; at rank 2 there are no spatial axes and the output keeps [N,
// C]. kernel_shape is required, and each list must match the spatial rank. pads holds all begins,
// then all ends.
HandlerResult infer_pool(InferenceContext& ctx) {
  const ir::Node& node = ctx.node();
  const std::string_view op = node.op_type;
  const auto& x = ctx.input_type(0);
  if (!x) return {};
  const std::size_t r = x->dims.size();
  if (r < 2) return invalid_rank(op, 0, r, "expected [N, C, D1, …]");
  const std::size_t d = r - 2;
  auto kernel = read_spatial_ints(node, "kernel_shape", d, 0, true);
  if (!kernel) return std::unexpected(std::move(kernel.error()));
  auto strides = read_spatial_ints(node, "strides", d, 1, false);
  if (!strides) return std::unexpected(std::move(strides.error()));
  auto dilations = read_spatial_ints(node, "dilations", d, 1, false);
  if (!dilations) return std::unexpected(std::move(dilations.error()));
  auto pads = read_spatial_ints(node, "pads", 2 * d, 0, false);
  if (!pads) return std::unexpected(std::move(pads.error()));
  // Only an explicit pads attribute overrides auto_pad; the default zeros read above do not.
  const AutoPad mode = ints_attr(node, "pads") ? AutoPad::NotSet : read_auto_pad(node);
  const bool ceil_mode = ceil_mode_on(node);

  std::vector<DimExpr> dims{x->dims[0], x->dims[1]};
  for (std::size_t j = 0; j < d; ++j) {
    const Int128 k = (*kernel)[j], s = (*strides)[j], dl = (*dilations)[j];
    const Int128 pb = (*pads)[j], pe = (*pads)[j + d];
    // Every per-axis value must be positive, and every derived span must fit in int64, before any
    // extent is computed.
    if (k <= 0 || s <= 0 || dl <= 0) return invalid(op, "kernel_shape, strides, and dilations must be positive");
    const Int128 eff = (k - 1) * dl + 1;
    if (eff > kI64Max) return invalid(op, fmt::format("effective kernel {} exceeds isize::MAX", i128(eff)));
    if (pb + pe > kI64Max) return invalid(op, fmt::format("padding extent {} exceeds isize::MAX", i128(pb + pe)));
    const auto known = x->dims[j + 2].as_constant();
    if (known && *known + pb + pe > kI64Max) {
      return invalid(op, fmt::format("padded input extent {} exceeds isize::MAX", i128(*known + pb + pe)));
    }
    Int128 out = 0;
    // SAME and VALID need the input extent. SAME gives ceil(x / s) regardless of kernel and
    // dilation, and VALID uses the pooling rule with padding zeroed.
    if (mode == AutoPad::SameUpper || mode == AutoPad::SameLower || mode == AutoPad::Valid) {
      if (!known) {
        dims.push_back(ctx.fresh_dim());
        continue;
      }
      if (mode == AutoPad::Valid) {
        auto e = pool_output_extent(*known, k, s, dl, 0, 0, ceil_mode, op);
        if (!e) return std::unexpected(std::move(e.error()));
        out = *e;
      } else {
        out = ceil_div(*known, s);
      }
    } else if (!known) {
      // The extent grows with x, so the value at x = 0 is the least the output can be. Checking it
      // still reports kernels and pads whose extent exceeds int64 for every input.
      auto bound = pool_output_extent(0, k, s, dl, pb, pe, ceil_mode, op);
      if (!bound) return std::unexpected(std::move(bound.error()));
      if (*bound > kI64Max) {
        return invalid(op, fmt::format("guaranteed pooling extent lower bound {} exceeds isize::MAX", i128(*bound)));
      }
      dims.push_back(ctx.fresh_dim());
      continue;
    } else {
      auto e = pool_output_extent(*known, k, s, dl, pb, pe, ceil_mode, op);
      if (!e) return std::unexpected(std::move(e.error()));
      out = *e;
    }
    if (out > kI64Max) return invalid(op, fmt::format("inferred extent {} exceeds isize::MAX", i128(out)));
    dims.push_back(DimExpr::constant(static_cast<std::int64_t>(out)));
  }
  const DataType dtype = x->dtype;
  // Output 1 gets the same dims with element type Int64. It has to be set before output 0, because
  // dims is moved into output 0.
  if (ctx.output_count() >= 2) ctx.set_output(1, InferredType{dims, DataType::Int64});
  ctx.set_output(0, InferredType{std::move(dims), dtype});
  return {};
}

// Keeps N and C and sets every spatial axis to 1, so [2,3,7,7] gives [2,3,1,1]. Below rank 2 the
// output stays unknown.
HandlerResult infer_global_pool(InferenceContext& ctx) {
  const auto& x = ctx.input_type(0);
  if (!x || x->dims.size() < 2) return {};
  std::vector<DimExpr> dims{x->dims[0], x->dims[1]};
  dims.resize(x->dims.size(), DimExpr::constant(1));
  ctx.set_output(0, InferredType{std::move(dims), x->dtype});
  return {};
}

// Output channels come from weight dim 0, or from a fresh dim if the weight is unknown. The input
// needs at least one spatial axis. Unlike pooling, malformed attributes do not fail: unknown
// extents and non-positive strides get fresh dims.
HandlerResult infer_conv(InferenceContext& ctx) {
  const ir::Node& node = ctx.node();
  const auto& w = ctx.input_type(1);
  DimExpr m = w && !w->dims.empty() ? w->dims[0] : ctx.fresh_dim();
  const auto& x = ctx.input_type(0);
  if (!x) return {};
  const std::size_t r = x->dims.size();
  if (r <= 2) return invalid_rank(node.op_type, 0, r, "expected [N, C, D1, …]");
  const std::size_t d = r - 2;
  std::vector<std::int64_t> kernel(d, 1);
  // kernel_shape entries beyond the spatial rank are ignored, and missing ones stay 1. Without the
  // attribute, weight dims from 2 onward are used where they are constant.
  if (const auto* list = ints_attr(node, "kernel_shape")) {
    for (std::size_t j = 0; j < d && j < list->size(); ++j) kernel[j] = (*list)[j];
  } else if (w && w->dims.size() == r) {
    for (std::size_t j = 0; j < d; ++j) kernel[j] = w->dims[j + 2].as_constant().value_or(1);
  }
  const auto strides = read_ints_resized(node, "strides", d, 1);
  const auto dilations = read_ints_resized(node, "dilations", d, 1);
  const auto pads = read_ints_resized(node, "pads", 2 * d, 0);
  // auto_pad is read even when pads is given, and conv_extent ignores pads in the SAME and VALID
  // modes.
  const AutoPad mode = read_auto_pad(node);
  const bool ceil_mode = ceil_mode_on(node);

  std::vector<DimExpr> dims{x->dims[0], std::move(m)};
  for (std::size_t j = 0; j < d; ++j) {
    const auto known = x->dims[j + 2].as_constant();
    if (!known || strides[j] <= 0) {
      dims.push_back(ctx.fresh_dim());
      continue;
    }
    const Int128 out = conv_extent(mode, *known, kernel[j], strides[j], dilations[j], pads[j], pads[j + d], ceil_mode);
    if (out > kI64Max) return invalid(node.op_type, fmt::format("inferred extent {} exceeds isize::MAX", i128(out)));
    dims.push_back(DimExpr::constant(static_cast<std::int64_t>(out)));
  }
  ctx.set_output(0, InferredType{std::move(dims), x->dtype});
  return {};
}

// pads comes from the attribute or from input 1's known data, as all begins then all ends for the
// selected axes. The axes come from input 3 and default to every axis. Example: x [2,3] with pads
// [1,0,1,-1] grows axis 0 by 2 to 4 and shrinks axis 1 by 1 to 2.
HandlerResult infer_pad(InferenceContext& ctx) {
  const ir::Node& node = ctx.node();
  const auto& x = ctx.input_type(0);
  if (!x) return {};
  const std::size_t r = x->dims.size();
  const auto rank = static_cast<std::int64_t>(r);
  // Inputs 1 and 3 must be 1-D whenever their types are known.
  if (input_present(node, 1) && ctx.inputs().size() > 1) {
    if (const auto& t = ctx.input_type(1); t && t->dims.size() != 1) {
      return invalid_rank("Pad", 1, t->dims.size(), "pads must be a 1-D tensor");
    }
  }
  std::optional<std::vector<std::int64_t>> pads;
  if (const auto* list = ints_attr(node, "pads")) {
    pads = *list;
  } else if (ctx.inputs().size() > 1 && ctx.input_data(1)) {
    pads = known_integers(ctx.input_data(1)->values);
  }

  std::vector<std::size_t> axes;
  if (input_present(node, 3)) {
    std::optional<std::vector<std::int64_t>> values;
    if (ctx.inputs().size() > 3) {
      if (const auto& t = ctx.input_type(3); t && t->dims.size() != 1) {
        return invalid_rank("Pad", 3, t->dims.size(), "axes must be a 1-D tensor");
      }
      if (const auto& data = ctx.input_data(3)) values = known_integers(data->values);
    }
    // The axes input is listed but its values are unknown, so any axis may change. Every output
    // dim is then fresh, but the rank is kept.
    if (!values) {
      ctx.set_output(0, InferredType{ctx.fresh_dims(r), x->dtype});
      return {};
    }
    // Negative axes count from the end; out-of-range or repeated axes are errors.
    for (const std::int64_t a : *values) {
      const std::int64_t n = a < 0 ? a + rank : a;
      if (n < 0 || n >= rank) return invalid("Pad", fmt::format("axis {} is out of range for rank {}", a, r));
      const auto axis = static_cast<std::size_t>(n);
      if (std::find(axes.begin(), axes.end(), axis) != axes.end()) {
        return invalid("Pad", fmt::format("axis {} appears more than once", n));
      }
      axes.push_back(axis);
    }
  } else {
    for (std::size_t i = 0; i < r; ++i) axes.push_back(i);
  }

  std::vector<DimExpr> dims = x->dims;
  const std::size_t e = axes.size();
  if (!pads) {
    // With the amounts unknown, only the selected axes become fresh.
    for (const std::size_t axis : axes) dims[axis] = ctx.fresh_dim();
  } else {
    if (pads->size() != 2 * e) {
      return invalid("Pad", fmt::format("pads has {} entries but {} selected axes require {}", pads->size(), e, 2 * e));
    }
    for (std::size_t j = 0; j < e; ++j) {
      const std::size_t axis = axes[j];
      const Int128 total = static_cast<Int128>((*pads)[j]) + (*pads)[j + e];
      if (total > kI64Max) return invalid("Pad", fmt::format("total padding {} exceeds isize::MAX", i128(total)));
      // A known extent plus total must stay between 0 and the int64 maximum, since negative pads
      // can shrink it. An unknown extent with total 0 is kept as is rather than made fresh.
      if (const auto v = dims[axis].as_constant()) {
        const Int128 extent = *v + total;
        if (extent < 0 || extent > kI64Max) {
          return invalid("Pad", fmt::format("inferred extent {} is outside 0..=isize::MAX", i128(extent)));
        }
        dims[axis] = DimExpr::constant(static_cast<std::int64_t>(extent));
      } else if (total != 0) {
        dims[axis] = ctx.fresh_dim();
      }
    }
  }
  ctx.set_output(0, InferredType{std::move(dims), x->dtype});
  return {};
}

void register_handlers(HandlerRegistry& r) {
  r.register_handler("", "Conv", 1, infer_conv);
  r.register_handler("", "MaxPool", 1, infer_pool);
  r.register_handler("", "AveragePool", 1, infer_pool);
  r.register_handler("", "GlobalAveragePool", 1, infer_global_pool);
  r.register_handler("", "GlobalMaxPool", 1, infer_global_pool);
  r.register_handler("", "Pad", 1, infer_pad);
}

}  // namespace corvane::onnx::shape_inference::pooling

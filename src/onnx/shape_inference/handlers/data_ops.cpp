/*
 * Shape-inference handlers for default-domain operators that produce or pass on small tensors
 * whose contents matter to later shape computation. Besides the output type, most handlers record
 * the output's elements as ShapeData, each element a DimExpr that may be a constant or a symbol,
 * so later handlers can read them through input_data. Contents are recorded only when every
 * element can be followed exactly; otherwise only the type is set.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "onnx/shape_inference/handlers/handlers.h"
#include "onnx/shape_inference/registry.h"
#include "onnx/shape_inference/shape_data.h"

namespace corvane::onnx::shape_inference::data_ops {
namespace {

using ir::DataType;

std::vector<DimExpr> dims_from_ints(std::span<const std::int64_t> ints) {
  std::vector<DimExpr> out;
  out.reserve(ints.size());
  for (const std::int64_t v : ints) out.push_back(DimExpr::constant(v));
  return out;
}

const std::int64_t* int_attr(const ir::Node& node, std::string_view name) {
  const ir::Attribute* a = node.attribute(name);
  return a ? a->get_if<std::int64_t>() : nullptr;
}

// A tensor attribute's dimensions as signed extents; nothing when one exceeds 2^63 - 1.
std::optional<std::vector<std::int64_t>> signed_dims(const ir::TensorData& t) {
  std::vector<std::int64_t> out;
  for (const std::uint64_t d : t.dims()) {
    if (d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    out.push_back(static_cast<std::int64_t>(d));
  }
  return out;
}

// Only tensors stored inline yield contents; other storage gives nothing. dims must come from
// signed_dims, so extents above the int64 maximum are refused before this call.
std::optional<ShapeData> tensor_data(const ir::TensorData& t, std::span<const std::int64_t> dims) {
  const auto* in = t.as_inline();
  if (!in) return std::nullopt;
  return shape_data::from_tensor(in->dtype, dims, in->bytes());
}

// The value an integer element takes after a cast to `to`; nothing when the cast would change
// it in a way shape data cannot follow (a constant outside the target range, a symbol cast to Bool).
std::optional<DimExpr> cast_integer(const DimExpr& v, DataType to) {
  const auto c = v.as_constant();
  if (to == DataType::Bool) {
    if (!c) return std::nullopt;
    return DimExpr::constant(*c != 0 ? 1 : 0);
  }
  // Symbolic values pass through unchanged for every target but Bool.
  if (!c) return v;
  // Types without a case, Int64 among them, keep the full int64 range, and Uint64 raises only the
  // lower bound. Example: 300 cast to Uint8 falls outside 0..255 and yields nothing, while 200 is
  // kept as is.
  std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  switch (to) {
    case DataType::Uint8: lo = 0; hi = 255; break;
    case DataType::Int8: lo = -128; hi = 127; break;
    case DataType::Uint16: lo = 0; hi = 65535; break;
    case DataType::Int16: lo = -32768; hi = 32767; break;
    case DataType::Uint32: lo = 0; hi = 4294967295LL; break;
    case DataType::Int32: lo = std::numeric_limits<std::int32_t>::min(); hi = std::numeric_limits<std::int32_t>::max(); break;
    case DataType::Uint64: lo = 0; break;
    case DataType::Uint4: lo = 0; hi = 15; break;
    case DataType::Int4: lo = -8; hi = 7; break;
    case DataType::Uint2: lo = 0; hi = 3; break;
    case DataType::Int2: lo = -2; hi = 1; break;
    default: break;
  }
  if (*c < lo || *c > hi) return std::nullopt;
  return v;
}

}  // namespace

// Bool counts as an integer type here, so casts and fills to Bool still carry contents.
bool is_integer_type(DataType t) {
  switch (t) {
    case DataType::Uint8: case DataType::Int8: case DataType::Uint16: case DataType::Int16:
    case DataType::Int32: case DataType::Int64: case DataType::Bool: case DataType::Uint32:
    case DataType::Uint64: case DataType::Uint4: case DataType::Int4: case DataType::Uint2:
    case DataType::Int2:
      return true;
    default:
      return false;
  }
}

// Slices the input's dims by the optional start and end attributes, clamped to the rank r.
// Negative values count from the end, and an end before start gives an empty range. For r = 4 and
// start = -3 with no end, start becomes 1 and end 4. The result is a 1-D output of length 3 whose
// contents are dims 1 to 3, symbolic or not.
HandlerResult infer_shape(InferenceContext& ctx) {
  const auto& in = ctx.input_type(0);
  if (!in) return {};
  const auto r = static_cast<std::int64_t>(in->dims.size());
  const std::int64_t* start_attr = int_attr(ctx.node(), "start");
  const std::int64_t* end_attr = int_attr(ctx.node(), "end");
  std::int64_t start = start_attr ? *start_attr : 0;
  std::int64_t end = end_attr ? *end_attr : r;
  start = start < 0 ? std::clamp<std::int64_t>(start < -r ? 0 : start + r, 0, r) : std::min(start, r);
  // An end below -r becomes -1 and so collapses to start: end = -6 with r = 4 gives an empty
  // slice.
  if (end < 0) end = end < -r ? -1 : end + r;
  end = (end < 0 || std::min(end, r) < start) ? start : std::min(end, r);
  std::vector<DimExpr> selected(in->dims.begin() + start, in->dims.begin() + end);
  const auto n = end - start;
  ctx.set_output(0, InferredType{{DimExpr::constant(n)}, DataType::Int64});
  ctx.set_output_data(0, ShapeData::vector(DataType::Int64, std::move(selected)));
  return {};
}

// When every dim is a known integer, each must be non-negative and their product must fit in
// int64, else the result is Invalid; two extents of 2^32 overflow. The output is an Int64 scalar
// whose content is the product of the dims, which may be symbolic.
HandlerResult infer_size(InferenceContext& ctx) {
  const auto& in = ctx.input_type(0);
  if (!in) return {};
  if (const auto known = known_integers(in->dims)) {
    std::uint64_t product = 1;
    for (const std::int64_t v : *known) {
      if (v < 0 || __builtin_mul_overflow(product, static_cast<std::uint64_t>(v), &product) ||
          product > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(ShapeInferenceError::Invalid{ctx.node().op_type, "input element count exceeds isize::MAX"});
      }
    }
  }
  ctx.set_output(0, InferredType{{}, DataType::Int64});
  ctx.set_output_data(0, ShapeData::scalar(DataType::Int64, dim_product(in->dims)));
  return {};
}

// Checks the value attributes in a fixed order: value, value_int, value_ints, value_float,
// value_floats. The tensor and integer forms may get contents, while the float forms get only a
// type. A node with none of these succeeds with output 0 unset.
HandlerResult infer_constant(InferenceContext& ctx) {
  const ir::Node& node = ctx.node();
  if (const ir::Attribute* a = node.attribute("value"); a && a->get_if<ir::TensorData>()) {
    const auto& t = *a->get_if<ir::TensorData>();
    std::vector<DimExpr> dims;
    // An extent above the int64 maximum becomes an unknown dim in the type, and signed_dims then
    // refuses it, so no contents are recorded.
    for (const std::uint64_t d : t.dims()) {
      dims.push_back(d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                         ? DimExpr::unknown()
                         : DimExpr::constant(static_cast<std::int64_t>(d)));
    }
    ctx.set_output(0, InferredType{std::move(dims), t.dtype()});
    if (const auto sd = signed_dims(t)) {
      if (auto data = tensor_data(t, *sd)) ctx.set_output_data(0, std::move(*data));
    }
    return {};
  }
  if (const std::int64_t* v = int_attr(node, "value_int")) {
    ctx.set_output(0, InferredType{{}, DataType::Int64});
    ctx.set_output_data(0, ShapeData::scalar(DataType::Int64, DimExpr::constant(*v)));
    return {};
  }
  if (const ir::Attribute* a = node.attribute("value_ints"); a && a->get_if<std::vector<std::int64_t>>()) {
    const auto& ints = *a->get_if<std::vector<std::int64_t>>();
    ctx.set_output(0, InferredType{{DimExpr::constant(static_cast<std::int64_t>(ints.size()))}, DataType::Int64});
    ctx.set_output_data(0, ShapeData::vector(DataType::Int64, dims_from_ints(ints)));
    return {};
  }
  if (node.attribute("value_float")) {
    ctx.set_output(0, InferredType{{}, DataType::Float32});
    return {};
  }
  if (const ir::Attribute* a = node.attribute("value_floats"); a && a->get_if<std::vector<float>>()) {
    const auto n = static_cast<std::int64_t>(a->get_if<std::vector<float>>()->size());
    ctx.set_output(0, InferredType{{DimExpr::constant(n)}, DataType::Float32});
  }
  return {};
}

// The fill comes from the value tensor's first element when its contents can be read. Without a
// value attribute the output is Float32 with no fill. Input 0 is the target shape: it must be 1-D,
// and any negative constant extent is Invalid.
HandlerResult infer_constant_of_shape(InferenceContext& ctx) {
  DataType fill_type = DataType::Float32;
  std::optional<DimExpr> fill;
  if (const ir::Attribute* a = ctx.node().attribute("value"); a && a->get_if<ir::TensorData>()) {
    const auto& t = *a->get_if<ir::TensorData>();
    fill_type = t.dtype();
    if (const auto sd = signed_dims(t)) {
      if (auto data = tensor_data(t, *sd); data && !data->values.empty()) fill = data->values.front();
    }
  }
  if (ctx.inputs().empty()) return {};
  if (const auto& in = ctx.input_type(0); in && in->dims.size() != 1) {
    return std::unexpected(ShapeInferenceError::InvalidRank{
        ctx.node().op_type, "shape input must be a 1-D tensor", 0, in->dims.size()});
  }
  const auto& data = ctx.input_data(0);
  if (!data) return {};
  for (const DimExpr& v : data->values) {
    if (const auto c = v.as_constant(); c && *c < 0) {
      return std::unexpected(ShapeInferenceError::Invalid{
          ctx.node().op_type, fmt::format("shape extent {} is outside 0..=isize::MAX", *c)});
    }
  }
  ctx.set_output(0, InferredType{data->values, fill_type});
  const auto known = known_integers(data->values);
  // Contents need a known shape, a known fill and an integer fill type. An overflowing element
  // count also drops them, without an error.
  if (!known || !fill || !is_integer_type(fill_type)) return {};
  std::int64_t count = 1;
  for (const std::int64_t v : *known) {
    if (__builtin_mul_overflow(count, v, &count)) return {};
  }
  // Contents are recorded only for values of rank 0 or 1, with the value's own shape.
  if (count > static_cast<std::int64_t>(shape_data::kMaxElements) || known->size() > 1) return {};
  ShapeData out;
  if (!known->empty()) out.dims = {count};
  out.values.assign(static_cast<std::size_t>(count), *fill);
  out.dtype = fill_type;
  ctx.set_output_data(0, std::move(out));
  return {};
}

// Sets output 0 to input 0's dims with the target type. Recorded contents are converted only when
// the target is an integer type, and any element that cannot be followed drops all contents,
// leaving only the type. A code that maps to no known type is Invalid.
HandlerResult infer_cast(InferenceContext& ctx) {
  const std::int64_t* to_attr = int_attr(ctx.node(), "to");
  if (!to_attr) return std::unexpected(ShapeInferenceError::MissingAttribute{ctx.node().op_type, "to"});
  const auto code = static_cast<std::int64_t>(static_cast<std::uint32_t>(*to_attr));
  const auto to = code >= 1 ? ir::data_type_from_code(code) : std::nullopt;
  if (!to) {
    return std::unexpected(ShapeInferenceError::Invalid{ctx.node().op_type, fmt::format("unknown target dtype {}", *to_attr)});
  }
  if (const auto& in = ctx.input_type(0)) ctx.set_output(0, InferredType{in->dims, *to});
  const auto& data = ctx.input_data(0);
  if (!data || !is_integer_type(*to)) return {};
  ShapeData out{data->dims, {}, std::nullopt, *to};
  if (data->floats) {
    // Float contents: each element truncated toward zero, as the cast itself does; to Bool
    // every nonzero value is true without truncation (0.5 and NaN included).
    for (const double f : *data->floats) {
      if (*to == DataType::Bool) {
        out.values.push_back(DimExpr::constant(f != 0.0 ? 1 : 0));
        continue;
      }
      // NaN, infinities and values outside the int64 range after truncation drop the contents. For
      // example, 2.7 gives 2 and -2.7 gives -2 before the range check.
      if (!std::isfinite(f) || std::trunc(f) < -9.2233720368547758e18 || std::trunc(f) >= 9.2233720368547758e18) return {};
      auto v = cast_integer(DimExpr::constant(static_cast<std::int64_t>(std::trunc(f))), *to);
      if (!v) return {};
      out.values.push_back(std::move(*v));
    }
  } else {
    for (const DimExpr& d : data->values) {
      auto v = cast_integer(d, *to);
      if (!v) return {};
      out.values.push_back(std::move(*v));
    }
  }
  ctx.set_output_data(0, std::move(out));
  return {};
}

// Needs both inputs typed: the shape comes from input 0 and the element type from input 1. No
// contents are recorded.
HandlerResult infer_cast_like(InferenceContext& ctx) {
  const auto& a = ctx.input_type(0);
  const auto& b = ctx.input_type(1);
  if (a && b) ctx.set_output(0, InferredType{a->dims, b->dtype});
  return {};
}

HandlerResult infer_identity(InferenceContext& ctx) {
  if (const auto& t = ctx.input_type(0)) ctx.set_output(0, *t);
  // Called whether or not input 0 has a type.
  ctx.share_input_data(0, 0);
  return {};
}

void register_handlers(HandlerRegistry& r) {
  r.register_handler("", "Shape", 1, infer_shape);
  r.register_handler("", "Size", 1, infer_size);
  r.register_handler("", "Constant", 1, infer_constant);
  r.register_handler("", "ConstantOfShape", 1, infer_constant_of_shape);
  r.register_handler("", "Cast", 1, infer_cast);
  r.register_handler("", "CastLike", 1, infer_cast_like);
  r.register_handler("", "Identity", 1, infer_identity);
}

}  // namespace corvane::onnx::shape_inference::data_ops

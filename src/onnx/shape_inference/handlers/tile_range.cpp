/*
 * Shape inference for Tile, Range and CumSum. Tile and Range read the constant contents of their
 * inputs, through known_values for integers and scalar_float for floating scalars, to compute
 * output extents. When a value is unknown they fall back to fresh symbolic dimensions. Extents
 * past the int64 maximum are reported as invalid. CumSum's output copies its input's type.
 */
#include <cmath>

#include <fmt/format.h>

#include "onnx/shape_inference/handlers/handlers.h"
#include "onnx/shape_inference/handlers/node_reading.h"
#include "onnx/shape_inference/registry.h"

namespace corvane::onnx::shape_inference::tile_range {
namespace {

using ir::DataType;
using namespace node_reading;

// This gives nothing when input i has no known contents, and otherwise whatever known_integers
// makes of its values.
std::optional<std::vector<std::int64_t>> known_values(const InferenceContext& ctx, std::size_t i) {
  const auto& data = ctx.input_data(i);
  if (!data) return std::nullopt;
  return known_integers(data->values);
}

// The single float of a scalar's data.
std::optional<double> scalar_float(const InferenceContext& ctx, std::size_t i) {
  const auto& data = ctx.input_data(i);
  // Only rank-0 contents with exactly one float qualify, so a one-element vector yields nothing.
  if (!data || !data->dims.empty() || !data->floats || data->floats->size() != 1) return std::nullopt;
  return data->floats->front();
}

// ceil((limit - start) / delta) clamped at 0, in the precision T of the operands; a fresh
// dimension when it cannot be computed.
template <typename T>
std::expected<std::optional<std::int64_t>, ShapeInferenceError> float_length(T s, T l, T d) {
  // Infinite or NaN operands, or a zero step, give no length, and the caller then uses a fresh
  // dimension.
  if (!std::isfinite(s) || !std::isfinite(l) || !std::isfinite(d) || d == T{0}) return std::nullopt;
  // As ONNX Runtime counts: in double precision, whatever the element type. For float32 this
  // differs from single precision: (0, 0.3, 0.1) has 4 elements there, not 3.
  double q = std::ceil((static_cast<double>(l) - static_cast<double>(s)) / static_cast<double>(d));
  // An empty or reversed range clamps to zero: start 5, limit 0, delta 1 gives ceil(-5) = -5, so 0
  // elements.
  if (!(q > 0.0)) q = 0.0;
  // 9223372036854775808.0 is 2^63, one past the int64 maximum, so any q at or above it cannot be
  // cast to int64.
  if (std::isinf(q) || q >= 9223372036854775808.0) return invalid("Range", "output length exceeds isize::MAX");
  return static_cast<std::int64_t>(q);
}

}  // namespace

HandlerResult infer_tile(InferenceContext& ctx) {
  const auto& x = ctx.input_type(0);
  if (!x) return {};
  const std::size_t r = x->dims.size();
  std::optional<std::vector<std::int64_t>> repeats;
  // The repeats input may be absent. repeats then stays empty, and every output dimension is
  // fresh.
  if (ctx.inputs().size() > 1) {
    if (const auto& t = ctx.input_type(1); t && t->dims.size() != 1) {
      return invalid_rank("Tile", 1, t->dims.size(), "repeats must be a 1-D tensor");
    }
    repeats = known_values(ctx, 1);
    // A count mismatch is only detectable when the repeats are known.
    if (repeats && repeats->size() != r) {
      return invalid("Tile", fmt::format("repeats has {} values but input rank is {}", repeats->size(), r));
    }
  }
  std::vector<DimExpr> dims;
  dims.reserve(r);
  for (std::size_t i = 0; i < r; ++i) {
    // An unknown repeat count, or a negative one, gives a fresh dimension for every axis.
    if (!repeats || (*repeats)[i] < 0) {
      dims.push_back(ctx.fresh_dim());
      continue;
    }
    const std::int64_t rep = (*repeats)[i];
    // The product is taken in Int128 so the overflow check cannot itself overflow.
    if (const auto v = x->dims[i].as_constant(); v && static_cast<Int128>(*v) * rep > kI64Max) {
      return invalid("Tile", fmt::format("output extent {} * {} exceeds isize::MAX", *v, rep));
    }
    // A symbolic extent stays symbolic: extent N with repeat 3 becomes N*3.
    dims.push_back(DimExpr::mul(x->dims[i], DimExpr::constant(rep)));
  }
  ctx.set_output(0, InferredType{std::move(dims), x->dtype});
  return {};
}

HandlerResult infer_range(InferenceContext& ctx) {
  const auto& start = ctx.input_type(0);
  if (!start) return {};
  const DataType dtype = start->dtype;
  std::optional<std::int64_t> length;
  bool integer_form = false;
  // A length is computed only when start, limit and delta are all present.
  if (ctx.inputs().size() == 3) {
    const auto s = known_values(ctx, 0);
    const auto l = known_values(ctx, 1);
    const auto d = known_values(ctx, 2);
    // The integer path is tried first, and only when each operand is a single known integer.
    if (s && l && d && s->size() == 1 && l->size() == 1 && d->size() == 1) {
      integer_form = true;
      // The difference is taken in Int128 so that limit - start cannot overflow int64.
      const Int128 diff = static_cast<Int128>(l->front()) - s->front();
      const Int128 delta = d->front();
      // A zero delta leaves the length unknown.
      if (delta != 0) {
        Int128 n = 0;
        // The count is ceil(|diff| / |delta|) when diff moves in delta's direction, and 0
        // otherwise. Start 0, limit 10, delta 3 gives (10 + 3 - 1) / 3 = 4, for the values 0, 3, 6
        // and 9. Start 10, limit 0, delta 1 gives 0.
        if (diff != 0 && (diff > 0) == (delta > 0)) {
          const Int128 ad = diff < 0 ? -diff : diff;
          const Int128 adelta = delta < 0 ? -delta : delta;
          n = (ad + adelta - 1) / adelta;
        }
        if (n > kI64Max) return invalid("Range", "output length exceeds isize::MAX");
        length = static_cast<std::int64_t>(n);
      }
    }
    // The float path runs only for float32 or float64 starts whose operands were not all known
    // integers.
    if (!integer_form && (dtype == DataType::Float32 || dtype == DataType::Float64)) {
      const auto fs = scalar_float(ctx, 0);
      const auto fl = scalar_float(ctx, 1);
      const auto fd = scalar_float(ctx, 2);
      if (fs && fl && fd) {
        // For float32, each operand is first rounded to float and then widened again inside
        // float_length.
        auto n = dtype == DataType::Float32
                     ? float_length<float>(static_cast<float>(*fs), static_cast<float>(*fl), static_cast<float>(*fd))
                     : float_length<double>(*fs, *fl, *fd);
        if (!n) return std::unexpected(std::move(n.error()));
        length = *n;
      }
    }
  }
  // The output is always 1-D, with start's element type.
  ctx.set_output(0, InferredType{{length ? DimExpr::constant(*length) : ctx.fresh_dim()}, dtype});
  return {};
}

HandlerResult infer_cumsum(InferenceContext& ctx) {
  // The output takes the input's shape and element type unchanged.
  if (const auto& x = ctx.input_type(0)) ctx.set_output(0, *x);
  return {};
}

void register_handlers(HandlerRegistry& r) {
  r.register_handler("", "Tile", 6, infer_tile);
  r.register_handler("", "Range", 11, infer_range);
  r.register_handler("", "CumSum", 11, infer_cumsum);
  r.register_handler("", "CumSum", 14, infer_cumsum);
}

}  // namespace corvane::onnx::shape_inference::tile_range

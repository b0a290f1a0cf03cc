// Data-movement handlers: Squeeze, Unsqueeze, Reshape, Flatten, Concat, Split, Gather, GatherND,
// Trilu, Slice, Expand and Transpose.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "onnx/shape_inference/handlers/node_reading.h"
#include "onnx/shape_inference/handlers/handlers.h"
#include "onnx/shape_inference/registry.h"
#include "onnx/shape_inference/shape_data.h"

namespace corvane::onnx::shape_inference::movement {
namespace {

using node_reading::input_present;
using node_reading::int_attr;
using node_reading::ints_attr;
using node_reading::invalid;
using node_reading::invalid_rank;
using i128 = __int128;

// Upper bound for inferred extents and for running sums kept in 128-bit integers; any value above
// it is reported as invalid rather than narrowed.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// Most dimensions the rank-only Unsqueeze result creates; a declared axes length beyond it
// leaves the output unknown instead of allocating that many symbols.
constexpr std::size_t kMaxFreshRank = 1024;

// Gives nullopt when input i carries no shape data; otherwise whatever known_integers makes of the
// recorded values. Callers treat nullopt as "contents not known" and fall back to a weaker result.
std::optional<std::vector<std::int64_t>> known_data(const InferenceContext& ctx, std::size_t i) {
  const auto& d = ctx.input_data(i);
  if (!d) return std::nullopt;
  return known_integers(d->values);
}

// Linear scan. Callers only use it on axis lists, whose length is bounded by the rank.
bool contains(const std::vector<std::int64_t>& v, std::int64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Shared by both Squeeze versions. A nullopt or empty axes list means "drop every unit dimension".
// When the input type is unknown, or a dimension that matters is symbolic, it returns without
// setting an output, because it cannot prove that extent is 1. Example: dims [1,3,1] with axes
// [-1] normalizes to [2], that extent is 1, and the output is [1,3].
HandlerResult squeeze_dims(InferenceContext& ctx, const std::optional<std::vector<std::int64_t>>& axes) {
  if (ctx.inputs().empty() || !ctx.input_type(0)) return {};
  const auto& [dims, dtype] = *ctx.input_type(0);
  const auto r = static_cast<std::int64_t>(dims.size());
  const std::string& op = ctx.node().op_type;
  std::vector<DimExpr> out;
  // An empty list squeezes every unit dimension, as no list does (so ONNX Runtime runs it).
  if (axes && !axes->empty()) {
    std::vector<std::int64_t> norm;
    for (const std::int64_t a : *axes) {
      // Negative axes count from the end against the input rank, so -1 on rank 3 becomes 2.
      const std::int64_t n = a < 0 ? a + r : a;
      if (n < 0 || n >= r) return invalid(op, fmt::format("axis {} is out of range for rank {}", a, r));
      // Duplicates are detected after normalization, so 0 and -3 on rank 3 collide.
      if (contains(norm, n)) return invalid(op, fmt::format("axis {} is specified more than once", n));
      norm.push_back(n);
    }
    // Runs only after every axis has passed the range and duplicate checks, so those errors win
    // over the silent give-up on a symbolic extent here.
    for (const std::int64_t n : norm) {
      const auto c = dims[static_cast<std::size_t>(n)].as_constant();
      if (!c) return {};
      if (*c != 1) return invalid(op, fmt::format("cannot squeeze axis {} with non-singleton extent {}", n, *c));
    }
    // The kept dimensions stay in their original order.
    for (std::int64_t i = 0; i < r; ++i) {
      if (!contains(norm, i)) out.push_back(dims[static_cast<std::size_t>(i)]);
    }
  } else {
    // Without an axes list, any symbolic extent leaves the output unset, since whether it is 1
    // decides the output rank.
    for (const DimExpr& d : dims) {
      const auto c = d.as_constant();
      if (!c) return {};
      if (*c != 1) out.push_back(d);
    }
  }
  // The contents keep their elements; their own shape follows the squeezed value's rank, so a
  // [1] vector squeezed to a scalar carries scalar data.
  if (const auto* data = ctx.input_data(0)) {
    // Only a scalar result holding one element, or a 1-D result, gets shape data; any other output
    // rank leaves the contents unset. Example: data with dims [1] and one value, squeezed to rank
    // 0, gets scalar dims {}.
    const std::size_t count = data->count();
    std::optional<std::vector<std::int64_t>> shape;
    if (out.empty() && count == 1) {
      shape.emplace();
    } else if (out.size() == 1) {
      shape = std::vector<std::int64_t>{static_cast<std::int64_t>(count)};
    }
    // When the data's own dims are already right (say a [3] vector whose type has no unit axis),
    // the input's data is shared as is. Otherwise a copy is made with the new dims.
    if (shape && *shape == data->dims) {
      ctx.share_input_data(0, 0);
    } else if (shape) {
      ShapeData copy = *data;
      copy.dims = std::move(*shape);
      ctx.set_output_data(0, std::move(copy));
    }
  }
  ctx.set_output(0, InferredType{std::move(out), dtype});
  return {};
}

// Axes index the output rank, which is the input rank plus the number of axes. Example: dims [3,4]
// with axes [0,-1] gives output rank 4, -1 becomes 3, inserted is [T,F,F,T], and the output is
// [1,3,4,1]. With no axes list the output stays unset.
HandlerResult unsqueeze_dims(InferenceContext& ctx, const std::optional<std::vector<std::int64_t>>& axes) {
  if (ctx.inputs().empty() || !ctx.input_type(0)) return {};
  if (!axes) return {};
  const auto& [dims, dtype] = *ctx.input_type(0);
  const auto r = static_cast<std::int64_t>(dims.size());
  const std::int64_t big_r = r + static_cast<std::int64_t>(axes->size());
  const std::string& op = ctx.node().op_type;
  std::vector<bool> inserted(static_cast<std::size_t>(big_r), false);
  for (const std::int64_t a : *axes) {
    // Negative axes are normalized against the output rank, not the input rank.
    const std::int64_t n = a < 0 ? a + big_r : a;
    if (n < 0 || n >= big_r) return invalid(op, fmt::format("axis {} is out of range for output rank {}", a, big_r));
    if (inserted[static_cast<std::size_t>(n)]) return invalid(op, fmt::format("axis {} is specified more than once", n));
    inserted[static_cast<std::size_t>(n)] = true;
  }
  std::vector<DimExpr> out;
  out.reserve(inserted.size());
  std::size_t next = 0;
  // Distinct axes mark distinct slots, so exactly r slots stay false, and next walks the input
  // dims once without running past them.
  for (const bool one : inserted) out.push_back(one ? DimExpr::constant(1) : dims[next++]);
  // Contents are carried only for the scalar-to-[1] case.
  if (const auto& data = ctx.input_data(0); data && data->dims.empty() && inserted.size() == 1 && inserted[0]) {
    if (data->floats) {
      // A float scalar becomes a one-element float vector, matching the [1] output.
      ctx.set_output_data(0, ShapeData{{static_cast<std::int64_t>(data->floats->size())}, {}, data->floats, data->dtype});
    } else {
      // Integer contents are carried over unchanged as a one-element vector.
      ctx.set_output_data(0, ShapeData::vector(data->dtype, data->values));
    }
  }
  ctx.set_output(0, InferredType{std::move(out), dtype});
  return {};
}

}  // namespace

// Reports an error only when the input is present, typed, and not rank 1. An absent input or an
// unknown type passes.
HandlerResult require_1d_input(const InferenceContext& ctx, std::size_t index, std::string_view op) {
  if (!input_present(ctx.node(), index)) return {};
  const auto& t = ctx.input_type(index);
  if (!t || t->dims.size() == 1) return {};
  return invalid_rank(op, index, t->dims.size(), "input must be a 1-D tensor");
}

// Accepts 0 through kInt64Max inclusive and narrows to int64; anything outside that range,
// including negatives, becomes an invalid-node error.
std::expected<std::int64_t, ShapeInferenceError> checked_extent(std::string_view op, i128 value) {
  if (value < 0 || value > kInt64Max) {
    return invalid(op, fmt::format("inferred extent {} is outside 0..=isize::MAX", node_reading::to_decimal(value)));
  }
  return static_cast<std::int64_t>(value);
}

// Squeeze before opset 13 reads axes from the attribute. A missing attribute gives nullopt,
// meaning every unit dimension is squeezed.
HandlerResult infer_squeeze_v1(InferenceContext& ctx) {
  std::optional<std::vector<std::int64_t>> axes;
  if (const auto* a = ints_attr(ctx.node(), "axes")) axes = *a;
  return squeeze_dims(ctx, axes);
}

// From opset 13, axes come from input 1. If that input is present but its contents are unknown,
// the output is left unset, because which dimensions disappear cannot be decided. An absent input
// means squeeze all unit dimensions.
HandlerResult infer_squeeze(InferenceContext& ctx) {
  std::optional<std::vector<std::int64_t>> axes;
  if (input_present(ctx.node(), 1)) {
    axes = known_data(ctx, 1);
    if (!axes) return {};
  }
  return squeeze_dims(ctx, axes);
}

// Without an axes attribute, unsqueeze_dims leaves the output unset.
HandlerResult infer_unsqueeze_v1(InferenceContext& ctx) {
  std::optional<std::vector<std::int64_t>> axes;
  if (const auto* a = ints_attr(ctx.node(), "axes")) axes = *a;
  return unsqueeze_dims(ctx, axes);
}

HandlerResult infer_unsqueeze(InferenceContext& ctx) {
  // A scalar axes input names one axis: ONNX Runtime runs such models, and ONNX's own backend
  // test data has one (test_loop13_seq).
  if (const auto& axes = ctx.input_type(1); !axes || !axes->dims.empty()) {
    if (auto ok = require_1d_input(ctx, 1, "Unsqueeze"); !ok) return ok;
  }
  // Known contents give exact output dims; otherwise only the output rank can be derived, from the
  // declared length of the axes.
  if (auto axes = known_data(ctx, 1)) return unsqueeze_dims(ctx, axes);
  const auto& in = ctx.input_type(0);
  const auto& ax = ctx.input_type(1);
  // The rank-only fallback needs a typed data input and a 1-D axes input whose single extent is a
  // constant.
  if (!in || !ax || ax->dims.size() != 1) return {};
  const auto k = ax->dims[0].as_constant();
  // The subtraction is clamped so it cannot wrap. The condition keeps the input rank plus k at or
  // below kMaxFreshRank, and an input of rank 1024 or more allows only k = 0. Example: rank 3 with
  // axes of length 2 gives rank 5.
  if (!k || *k < 0 || static_cast<std::uint64_t>(*k) > kMaxFreshRank - std::min(kMaxFreshRank, in->dims.size())) {
    return {};
  }
  // Every output dimension, including the input's own, becomes a fresh symbol, because the
  // positions of the inserted 1s are not known.
  ctx.set_output(0, InferredType{ctx.fresh_dims(in->dims.size() + static_cast<std::size_t>(*k)), in->dtype});
  return {};
}

// The target comes from input 1's shape data as DimExprs, so symbolic entries pass straight into
// the output. known multiplies every entry except -1, and the -1 slot is solved as count divided
// exactly by known. Example: input [2,3,4] with target [0,-1] copies 2 into slot 0, known becomes
// 2, and 24/2 gives [2,12].
HandlerResult infer_reshape(InferenceContext& ctx) {
  const auto& in = ctx.input_type(0);
  if (!in) return {};
  const auto& dims = in->dims;
  const std::size_t r = dims.size();
  const std::int64_t* allowzero = int_attr(ctx.node(), "allowzero");
  // With allowzero absent or 0, a literal 0 copies the input extent at the same index. With
  // allowzero set, 0 is a real zero extent.
  const bool copy_zero = !allowzero || *allowzero == 0;
  const auto& target_data = ctx.input_data(1);
  // Without known target contents nothing is inferred.
  if (ctx.inputs().size() < 2 || !target_data) return {};
  const auto& target = target_data->values;
  const DimExpr count = dim_product(dims);
  DimExpr known = DimExpr::constant(1);
  std::size_t minus_ones = 0;
  std::size_t minus_at = 0;
  bool has_zero = false;
  std::vector<DimExpr> out;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const DimExpr& t = target[i];
    const auto c = t.as_constant();
    // Any literal 0 is recorded, whichever meaning it takes, for the allowzero check below.
    if (c == 0) has_zero = true;
    if (c == -1) {
      ++minus_ones;
      minus_at = i;
      // Placeholder 1 keeps out aligned with target; it is replaced once the quotient is known.
      out.push_back(DimExpr::constant(1));
    } else if (c == 0 && copy_zero) {
      if (i >= r) return invalid("Reshape", fmt::format("0 at target index {} has no corresponding input dimension", i));
      out.push_back(dims[i]);
      known = DimExpr::mul(known, dims[i]);
    } else if (c && *c < -1) {
      return invalid("Reshape", fmt::format("target dimension {} is invalid", *c));
    } else {
      out.push_back(t);
      known = DimExpr::mul(known, t);
    }
  }
  if (minus_ones > 1) return invalid("Reshape", fmt::format("at most one dimension may be -1, found {}", minus_ones));
  if (!copy_zero && minus_ones == 1 && has_zero) {
    return invalid("Reshape", "allowzero=1 does not permit 0 and -1 in the same target shape");
  }
  if (minus_ones == 1) {
    // A zero product, for example from a copied zero extent, makes the -1 unsolvable.
    if (known.as_constant() == 0) {
      return invalid("Reshape", "cannot infer -1 dimension when the remaining target product is zero");
    }
    auto q = DimExpr::div_exact(count, known);
    // A non-exact quotient is an error only when both sides are constants. With symbols involved
    // the slot becomes a fresh symbol instead.
    if (!q) {
      if (count.is_constant() && known.is_constant()) {
        return invalid("Reshape", "input element count is not divisible by the known target dimensions");
      }
      q = ctx.fresh_dim();
    }
    out[minus_at] = std::move(*q);
  } else {
    // Without a -1, element counts are compared only when both are constants; a symbolic mismatch
    // goes unreported.
    const auto cc = count.as_constant();
    const auto kc = known.as_constant();
    if (cc && kc && *cc != *kc) {
      return invalid("Reshape", fmt::format("input element count {} does not match target element count {}", *cc, *kc));
    }
  }
  ctx.set_output(0, InferredType{std::move(out), in->dtype});
  return {};
}

// The output is always rank 2: the product of the dims before the axis, then the product of the
// rest. Example: [2,3,4] with axis 1 gives [2,12], and axis -3 is the same as axis 0.
HandlerResult infer_flatten(InferenceContext& ctx) {
  if (ctx.inputs().empty() || !ctx.input_type(0)) return {};
  const auto& [dims, dtype] = *ctx.input_type(0);
  const auto r = static_cast<std::int64_t>(dims.size());
  const std::int64_t* attr = int_attr(ctx.node(), "axis");
  // Flatten's axis may name the position after the last axis, so -r..=r is accepted; the
  // default 1 on a scalar means its end.
  const std::int64_t v = attr ? *attr : std::min<std::int64_t>(1, r);
  if (v < -r || v > r) return invalid(ctx.node().op_type, fmt::format("axis {} is out of range for rank {}", v, r));
  const auto a = static_cast<std::size_t>(v < 0 ? v + r : v);
  const std::span<const DimExpr> all(dims);
  ctx.set_output(0, InferredType{{dim_product(all.first(a)), dim_product(all.subspan(a))}, dtype});
  return {};
}

// The axis attribute is required. Absent optional inputs are skipped, and any present input
// without a type leaves the output unset. Rank and non-concat extents start from the first present
// input and are merged with each later one. The concat extent is the sum when every piece is a
// constant, and a fresh symbol otherwise.
HandlerResult infer_concat(InferenceContext& ctx) {
  const ir::Node& node = ctx.node();
  const std::int64_t* axis = int_attr(node, "axis");
  if (!axis) return std::unexpected(ShapeInferenceError::MissingAttribute{"Concat", "axis"});
  std::vector<std::size_t> present;
  for (std::size_t i = 0; i < ctx.inputs().size(); ++i) {
    if (input_present(node, i)) present.push_back(i);
  }
  if (present.empty()) return {};
  for (const std::size_t i : present) {
    if (!ctx.input_type(i)) return {};
  }
  const InferredType& first = *ctx.input_type(present.front());
  std::vector<DimExpr> out = first.dims;
  const auto r = static_cast<std::int64_t>(out.size());
  const std::int64_t a = *axis < 0 ? *axis + r : *axis;
  // The axis is normalized against the first present input's rank; every other input must match
  // that rank.
  if (a < 0 || a >= r) return invalid("Concat", fmt::format("axis {} is out of range for rank {}", *axis, r));
  const auto ax = static_cast<std::size_t>(a);
  i128 sum = 0;
  bool all_known = true;
  for (const std::size_t k : present) {
    const auto& dims = ctx.input_type(k)->dims;
    if (dims.size() != out.size()) {
      return invalid_rank("Concat", k, dims.size(), fmt::format("all inputs must have rank {}", r));
    }
    if (const auto e = dims[ax].as_constant()) {
      // The sum is kept in 128 bits and checked after each addition, so a large int64 extent
      // cannot overflow it before the test.
      sum += *e;
      if (sum > kInt64Max) {
        return invalid("Concat", fmt::format("known concat-axis extent sum {} exceeds isize::MAX", node_reading::to_decimal(sum)));
      }
    } else {
      all_known = false;
    }
    for (std::size_t j = 0; j < out.size(); ++j) {
      if (j == ax) continue;
      const auto cur = out[j].as_constant();
      const auto o = dims[j].as_constant();
      // Two constants must agree. A constant replaces a symbol, and a constant already in out is
      // kept over a symbol from a later input.
      if (cur && o) {
        if (*cur != *o) return invalid("Concat", fmt::format("non-concat dimension {} differs: {} != {}", j, *cur, *o));
      } else if (!cur && o) {
        out[j] = dims[j];
      } else if (!cur && !o && out[j] != dims[j]) {
        // Concat needs equal extents there, so either of two symbols names the dimension.
        const auto sa = out[j].as_symbol();
        const auto sb = dims[j].as_symbol();
        if (sa && sb) {
          // Keeping the lesser of two symbols makes the result the same whichever input comes
          // first.
          if (*sb < *sa) out[j] = dims[j];
          continue;
        }
        // Other mixes of non-constant extents are merged by broadcast_dim, and its errors
        // propagate.
        auto b = broadcast_dim(ctx, out[j], dims[j]);
        if (!b) return std::unexpected(std::move(b.error()));
        out[j] = std::move(*b);
      }
    }
  }
  if (all_known) {
    auto e = checked_extent("Concat", sum);
    if (!e) return std::unexpected(std::move(e.error()));
    out[ax] = DimExpr::constant(*e);
  } else {
    out[ax] = ctx.fresh_dim();
  }
  ctx.set_output(0, InferredType{std::move(out), first.dtype});
  // Shape data: the pieces' contents joined in input order, integer or float alike; a mix of
  // the two gives none.
  // Counted before anything is joined: a join past the recorded size is not made at all.
  std::size_t float_pieces = 0;
  // Counted as uint64 and checked after each piece, so the total is cut off once it passes
  // kMaxElements.
  std::uint64_t joined = 0;
  for (const std::size_t k : present) {
    const auto* d = ctx.input_data(k);
    // The output type is already set; only the contents are skipped when any piece lacks data.
    if (!d) return {};
    if (d->floats) ++float_pieces;
    joined += d->count();
    if (joined > shape_data::kMaxElements) return {};
  }
  // The element type of the joined data is taken from the first present piece.
  const ir::DataType data_type = ctx.input_data(present.front())->dtype;
  if (float_pieces == present.size()) {
    std::vector<double> floats;
    floats.reserve(joined);
    for (const std::size_t k : present) {
      const auto& f = *ctx.input_data(k)->floats;
      floats.insert(floats.end(), f.begin(), f.end());
    }
    const auto count = static_cast<std::int64_t>(floats.size());
    ctx.set_output_data(0, ShapeData{{count}, {}, std::move(floats), data_type});
    return {};
  }
  // A mix of float and integer pieces gives no contents.
  if (float_pieces > 0) return {};
  std::vector<DimExpr> values;
  values.reserve(joined);
  for (const std::size_t k : present) {
    const auto& d = *ctx.input_data(k);
    values.insert(values.end(), d.values.begin(), d.values.end());
  }
  ctx.set_output_data(0, ShapeData::vector(data_type, std::move(values)));
  return {};
}

// The number of parts is the node's output count. Explicit sizes come from the split attribute, or
// else from input 1's known contents. Sizes together with num_outputs are always an error, but the
// count mismatches are reported first. Without sizes, num_outputs splits into ceil-sized chunks
// with the remainder last, and the oldest form splits evenly when the extent divides.
HandlerResult infer_split(InferenceContext& ctx) {
  const auto& in = ctx.input_type(0);
  if (!in) return {};
  const auto& dims = in->dims;
  const auto r = static_cast<std::int64_t>(dims.size());
  if (r == 0) return invalid_rank("Split", 0, 0, "input must have rank at least 1");
  const ir::Node& node = ctx.node();
  const std::int64_t* axis_attr = int_attr(node, "axis");
  const std::int64_t v = axis_attr ? *axis_attr : 0;
  const std::int64_t a = v < 0 ? v + r : v;
  // The default axis is 0; negative axes count from the end.
  if (a < 0 || a >= r) return invalid("Split", fmt::format("axis {} is outside [-{}, {})", v, r, r));
  const auto ax = static_cast<std::size_t>(a);
  const std::size_t n_out = ctx.output_count();
  std::optional<std::int64_t> n;
  if (const std::int64_t* num = int_attr(node, "num_outputs")) {
    if (*num < 1) return invalid("Split", fmt::format("num_outputs must be positive, got {}", *num));
    n = *num;
  }
  std::optional<std::vector<std::int64_t>> sizes;
  if (const auto* s = ints_attr(node, "split")) {
    sizes = *s;
  } else if (ctx.inputs().size() > 1) {
    // If input 1 is present but its contents are unknown, sizes stays nullopt and the
    // input_present check below yields fresh extents.
    sizes = known_data(ctx, 1);
  }
  const auto with_axis = [&](DimExpr d) {
    std::vector<DimExpr> out = dims;
    out[ax] = std::move(d);
    return InferredType{std::move(out), in->dtype};
  };
  if (sizes) {
    const std::size_t m = sizes->size();
    if (n) {
      if (m != n_out) return invalid("Split", fmt::format("split provides {} sizes but the node has {} outputs", m, n_out));
      if (static_cast<std::uint64_t>(*n) != m) {
        return invalid("Split", fmt::format("num_outputs is {} but the node has {} outputs", *n, n_out));
      }
      return invalid("Split", "split input and num_outputs cannot both be specified");
    }
    if (m != n_out) return invalid("Split", fmt::format("split provides {} sizes but the node has {} outputs", m, n_out));
    // The sum is compared only when no size is negative, so a negative entry is reported by index
    // below rather than as a sum mismatch.
    if (std::none_of(sizes->begin(), sizes->end(), [](std::int64_t x) { return x < 0; })) {
      i128 sum = 0;
      for (const std::int64_t x : *sizes) sum += x;
      if (const auto d = dims[ax].as_constant(); d && *d != sum) {
        return invalid("Split", fmt::format("split sizes sum to {}, but axis extent is {}", node_reading::to_decimal(sum), *d));
      }
    }
    for (std::size_t u = 0; u < m; ++u) {
      if ((*sizes)[u] < 0) return invalid("Split", fmt::format("split size at index {} is negative: {}", u, (*sizes)[u]));
    }
    for (std::size_t u = 0; u < m; ++u) ctx.set_output(u, with_axis(DimExpr::constant((*sizes)[u])));
    return {};
  }
  if (n && static_cast<std::uint64_t>(*n) != n_out) {
    return invalid("Split", fmt::format("num_outputs is {} but the node has {} outputs", *n, n_out));
  }
  // No outputs means nothing to set.
  if (n_out == 0) return {};
  const auto d = dims[ax].as_constant();
  // Unknown split contents or a symbolic axis extent give every output a fresh extent on the split
  // axis.
  if (input_present(node, 1) || !d) {
    for (std::size_t u = 0; u < n_out; ++u) ctx.set_output(u, with_axis(ctx.fresh_dim()));
    return {};
  }
  if (n) {
    std::int64_t chunk = 0;
    // The chunk is ceil(d / n), computed as (d + n - 1) / n with overflow checks. The last output
    // takes d - (n-1)*chunk. Example: d=10, n=4 gives chunk 3, last 1, so [3,3,3,1]. d=5, n=4
    // gives chunk 2 and last -1, which is an error.
    if (__builtin_add_overflow(*d, *n - 1, &chunk)) return invalid("Split", "split chunk arithmetic overflowed");
    chunk /= *n;
    std::int64_t used = 0;
    std::int64_t last = 0;
    if (__builtin_mul_overflow(*n - 1, chunk, &used) || __builtin_sub_overflow(*d, used, &last)) {
      return invalid("Split", "split remainder arithmetic overflowed");
    }
    if (last < 0) {
      return invalid("Split", fmt::format("cannot split axis extent {} into {} parts: the even chunk size {} leaves a "
                                          "negative final remainder",
                                          *d, *n, chunk));
    }
    for (std::size_t u = 0; u < n_out; ++u) ctx.set_output(u, with_axis(DimExpr::constant(u + 1 == n_out ? last : chunk)));
    return {};
  }
  const auto parts = static_cast<std::int64_t>(n_out);
  for (std::size_t u = 0; u < n_out; ++u) {
    // Even split when it divides: d=6 into 3 outputs gives 2 each. Otherwise each output gets its
    // own fresh symbol.
    ctx.set_output(u, with_axis(*d % parts == 0 ? DimExpr::constant(*d / parts) : ctx.fresh_dim()));
  }
  return {};
}

// The output shape is the data dims before the axis, then the indices' shape, then the data dims
// after the axis. Example: data [5,4] with indices [2,3] on axis 1 gives [5,2,3]. Scalar indices
// remove the axis.
HandlerResult infer_gather(InferenceContext& ctx) {
  const auto& in = ctx.input_type(0);
  if (!in) return {};
  const auto& dims = in->dims;
  const auto r = static_cast<std::int64_t>(dims.size());
  if (r == 0) return invalid_rank("Gather", 0, 0, "Gather data must have rank \u2265 1");
  const std::int64_t* axis_attr = int_attr(ctx.node(), "axis");
  const std::int64_t v = axis_attr ? *axis_attr : 0;
  const std::int64_t a = v < 0 ? v + r : v;
  if (a < 0 || a >= r) return invalid("Gather", fmt::format("axis {} is out of range for rank {}", v, r));
  const auto ax = static_cast<std::size_t>(a);
  // The indices' shape, from their type or else from their known contents; without either the
  // output's rank is not known and the output stays untyped.
  std::optional<std::vector<DimExpr>> idx;
  if (ctx.input_type(1)) {
    idx = ctx.input_type(1)->dims;
  } else if (const auto& d = ctx.input_data(1)) {
    idx.emplace();
    for (const std::int64_t n : d->dims) idx->push_back(DimExpr::constant(n));
  }
  if (idx) {
    std::vector<DimExpr> out(dims.begin(), dims.begin() + a);
    out.insert(out.end(), idx->begin(), idx->end());
    out.insert(out.end(), dims.begin() + a + 1, dims.end());
    ctx.set_output(0, InferredType{std::move(out), in->dtype});
  }

  const auto& data = ctx.input_data(0);
  // Contents are computed only for axis 0 on non-scalar data with known index contents. Both
  // inputs' data are treated as flat value lists.
  if (ax != 0 || !data || data->dims.empty() || ctx.inputs().size() < 2 || !ctx.input_data(1)) return {};
  const auto indices = known_data(ctx, 1);
  if (!indices) return {};
  const auto count = static_cast<std::int64_t>(data->values.size());
  std::vector<DimExpr> picked;
  for (std::int64_t k : *indices) {
    // Negative indices wrap by the value count. Any index still out of range leaves the output
    // without contents rather than raising an error.
    if (k < 0) k += count;
    if (k < 0 || k >= count) return {};
    picked.push_back(data->values[static_cast<std::size_t>(k)]);
  }
  // Non-scalar indices give a vector of picked values. Scalar indices give a scalar built from the
  // single picked value.
  if (!ctx.input_data(1)->dims.empty()) {
    ctx.set_output_data(0, ShapeData::vector(data->dtype, std::move(picked)));
  } else if (!picked.empty()) {
    ctx.set_output_data(0, ShapeData::scalar(data->dtype, std::move(picked.front())));
  }
  return {};
}

// The last extent of the indices (k, the index tuple depth) must be a constant, or the output
// stays unset. The output is data[:b] + indices[b:-1] + data[b+k:]. Example: data [2,3,4] with
// indices [2,5,1] and b=1 gives k=1 and output [2,5,4].
HandlerResult infer_gather_nd(InferenceContext& ctx) {
  const auto& data = ctx.input_type(0);
  if (!data || ctx.inputs().size() < 2 || !ctx.input_type(1)) return {};
  const auto& dims = data->dims;
  const auto& idx = ctx.input_type(1)->dims;
  const auto d = static_cast<std::int64_t>(dims.size());
  const auto q = static_cast<std::int64_t>(idx.size());
  if (d == 0) return invalid_rank("GatherND", 0, 0, "data must have rank at least 1");
  if (q == 0) return invalid_rank("GatherND", 1, 0, "indices must have rank at least 1");
  const auto k = idx.back().as_constant();
  if (!k) return {};
  const std::int64_t* bd = int_attr(ctx.node(), "batch_dims");
  const std::int64_t b = bd ? *bd : 0;
  if (b < 0) return invalid("GatherND", fmt::format("batch_dims must be non-negative, found {}", b));
  if (*k < 0) return invalid("GatherND", fmt::format("index tuple depth must be non-negative, found {}", *k));
  // b < q keeps indices[b:-1] a valid, possibly empty, range, and k <= d - b keeps data[b+k:]
  // inside data.
  if (d < b || b >= q || *k > d - b) {
    return invalid("GatherND", fmt::format("batch_dims {} and index depth {} are incompatible with data rank {} and "
                                           "indices rank {}",
                                           b, *k, d, q));
  }
  std::vector<DimExpr> out(dims.begin(), dims.begin() + b);
  out.insert(out.end(), idx.begin() + b, idx.end() - 1);
  out.insert(out.end(), dims.begin() + b + *k, dims.end());
  ctx.set_output(0, InferredType{std::move(out), data->dtype});
  return {};
}

// The output type equals the input's. Only the ranks are checked: at least 2 for the data, and a
// scalar for k when k is present and typed.
HandlerResult infer_trilu(InferenceContext& ctx) {
  const auto& in = ctx.input_type(0);
  if (!in) return {};
  if (in->dims.size() < 2) {
    return invalid_rank("Trilu", 0, in->dims.size(), "input must be a matrix or a batch of matrices");
  }
  if (input_present(ctx.node(), 1) && ctx.inputs().size() > 1 && ctx.input_type(1) && !ctx.input_type(1)->dims.empty()) {
    return invalid_rank("Trilu", 1, ctx.input_type(1)->dims.size(), "k must be a scalar");
  }
  ctx.set_output(0, *in);
  return {};
}

// Element count of a Slice along one axis of extent d. Negative start and end add d and are
// clamped. For positive steps both lie in [0,d], and the count is ceil((end-start)/step). For
// negative steps start lies in [0,d-1] and end in [-1,d-1], so -1 means "through index 0". Callers
// pass d >= 1, which keeps those bounds ordered. 128-bit arithmetic keeps s+d and -t from
// overflowing. Example: d=10, s=-1, e=INT64_MIN, t=-2 gives start 9, end -1, span 10, and 5
// elements.
std::int64_t slice_extent(std::int64_t d, std::int64_t s, std::int64_t e, std::int64_t t) {
  const i128 n = d;
  i128 start = 0;
  i128 end = 0;
  i128 span = 0;
  i128 step = 0;
  if (t > 0) {
    start = std::clamp<i128>(s < 0 ? i128{s} + n : i128{s}, 0, n);
    end = std::clamp<i128>(e < 0 ? i128{e} + n : i128{e}, 0, n);
    span = end - start;
    step = t;
  } else {
    start = s >= 0 ? std::min<i128>(s, n - 1) : std::clamp<i128>(i128{s} + n, 0, n - 1);
    end = e >= 0 ? std::min<i128>(e, n) : std::clamp<i128>(i128{e} + n, -1, n - 1);
    span = start - end;
    step = -i128{t};
  }
  if (span <= 0) return 0;
  // The extent never exceeds d, so it fits.
  return static_cast<std::int64_t>((span + step - 1) / step);
}

namespace {

// Negative axes wrap against the rank. The result keeps the given order, so its i-th entry pairs
// with starts[i], ends[i] and steps[i].
std::expected<std::vector<std::size_t>, ShapeInferenceError> normalize_slice_axes(std::span<const std::int64_t> axes,
                                                                                 std::int64_t r) {
  std::vector<std::int64_t> seen;
  for (const std::int64_t a : axes) {
    const std::int64_t n = a < 0 ? a + r : a;
    if (n < 0 || n >= r) return invalid("Slice", fmt::format("axis {} is out of range for rank {}", a, r));
    if (contains(seen, n)) return invalid("Slice", fmt::format("axis {} appears more than once", n));
    seen.push_back(n);
  }
  return std::vector<std::size_t>(seen.begin(), seen.end());
}

// With no axes given, the first k axes are sliced in order. k above the rank is an error.
std::expected<std::vector<std::size_t>, ShapeInferenceError> default_slice_axes(std::uint64_t k, std::int64_t r) {
  if (k > static_cast<std::uint64_t>(r)) return invalid("Slice", fmt::format("{} implicit axes exceed input rank {}", k, r));
  std::vector<std::size_t> out(k);
  for (std::size_t i = 0; i < k; ++i) out[i] = i;
  return out;
}

// A parameter list for the contents of a sliced shape vector: the input's known contents,
// else the attribute.
std::optional<std::vector<std::int64_t>> slice_param(const InferenceContext& ctx, std::size_t input,
                                                     std::string_view attr) {
  if (auto v = known_data(ctx, input)) return v;
  if (const auto* a = ints_attr(ctx.node(), attr)) return *a;
  return std::nullopt;
}

// Contents are sliced only along axis 0 with step 1, using the first start and end, and only on
// non-scalar data. Example: 4 values with starts [-2] and ends [INT64_MAX] give start 2, end 4,
// and the last two values.
void slice_shape_data(InferenceContext& ctx) {
  const auto& data = ctx.input_data(0);
  if (!data || data->dims.empty()) return;
  const auto starts = slice_param(ctx, 1, "starts");
  const auto ends = slice_param(ctx, 2, "ends");
  if (!starts || !ends || starts->empty() || ends->empty()) return;
  // Axes other than exactly {0}, or a first step other than 1, leave the output without contents.
  if (const auto axes = slice_param(ctx, 3, "axes"); axes && *axes != std::vector<std::int64_t>{0}) return;
  if (const auto steps = slice_param(ctx, 4, "steps"); steps && !steps->empty() && steps->front() != 1) return;
  const auto n = static_cast<i128>(data->count());
  i128 start = starts->front() < 0 ? i128{starts->front()} + n : i128{starts->front()};
  start = std::clamp<i128>(start, 0, n);
  i128 end = ends->front() < 0 ? i128{ends->front()} + n : i128{ends->front()};
  // end is raised to start when it falls below it, so to - from is never negative and the ranges
  // below stay valid.
  end = end < start ? start : std::min(end, n);
  const auto from = static_cast<std::ptrdiff_t>(start);
  const auto to = static_cast<std::ptrdiff_t>(end);
  if (data->floats) {
    // Float contents are sliced as they are (a Cast later may turn them into a shape).
    std::vector<double> floats(data->floats->begin() + from, data->floats->begin() + to);
    ctx.set_output_data(0, ShapeData{{to - from}, {}, std::move(floats), data->dtype});
    return;
  }
  ctx.set_output_data(0, ShapeData::vector(data->dtype, std::vector<DimExpr>(data->values.begin() + from,
                                                                               data->values.begin() + to)));
}

}  // namespace

// Before opset 10 the lists come from attributes; from opset 10 they come from the known contents
// of inputs 1 to 4, each of which must be 1-D when typed. axes_named and steps_named record that
// an input is present even when its contents are unknown. Every axis that cannot be computed
// exactly gets a fresh symbol, and every other axis keeps its input extent.
HandlerResult infer_slice(InferenceContext& ctx) {
  if (ctx.inputs().empty() || !ctx.input_type(0)) return {};
  const auto& [dims, dtype] = *ctx.input_type(0);
  const auto r = static_cast<std::int64_t>(dims.size());
  const ir::Node& node = ctx.node();
  using List = std::optional<std::vector<std::int64_t>>;
  List starts, ends, axes, steps;
  bool axes_named = false;
  bool steps_named = false;
  if (ctx.opset_version("") < 10) {
    const auto attr = [&](std::string_view name) -> List {
      if (const auto* a = ints_attr(node, name)) return *a;
      return std::nullopt;
    };
    starts = attr("starts");
    ends = attr("ends");
    axes = attr("axes");
    steps = attr("steps");
  } else {
    for (std::size_t i = 1; i <= 4 && i < ctx.inputs().size(); ++i) {
      if (auto ok = require_1d_input(ctx, i, "Slice"); !ok) return ok;
    }
    starts = known_data(ctx, 1);
    ends = known_data(ctx, 2);
    axes = known_data(ctx, 3);
    steps = known_data(ctx, 4);
    axes_named = input_present(node, 3);
    steps_named = input_present(node, 4);
  }
  // Replaces the extents at the given positions with fresh symbols and sets the output.
  const auto with_fresh = [&](std::span<const std::size_t> positions) {
    std::vector<DimExpr> out = dims;
    for (const std::size_t p : positions) out[p] = ctx.fresh_dim();
    ctx.set_output(0, InferredType{std::move(out), dtype});
  };
  std::vector<std::size_t> every(dims.size());
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;

  // With starts or ends unknown, only the set of sliced axes can be decided. Its size k comes from
  // whichever list is known, or else from the declared length of input 1, then input 2.
  if (!starts || !ends) {
    std::optional<std::uint64_t> k;
    const auto declared_length = [&](std::size_t i) -> std::optional<std::int64_t> {
      if (i >= ctx.inputs().size() || !ctx.input_type(i) || ctx.input_type(i)->dims.size() != 1) return std::nullopt;
      return ctx.input_type(i)->dims[0].as_constant();
    };
    if (starts) {
      k = starts->size();
    } else if (ends) {
      k = ends->size();
    } else if (const auto c = declared_length(1); c && *c >= 0) {
      k = static_cast<std::uint64_t>(*c);
    } else if (const auto c2 = declared_length(2); c2 && *c2 >= 0) {
      k = static_cast<std::uint64_t>(*c2);
    }
    std::vector<std::size_t> positions;
    if (axes) {
      auto p = normalize_slice_axes(*axes, r);
      if (!p) return std::unexpected(std::move(p.error()));
      positions = std::move(*p);
    } else if (axes_named || !k) {
      positions = every;
    } else {
      auto p = default_slice_axes(*k, r);
      if (!p) return std::unexpected(std::move(p.error()));
      positions = std::move(*p);
    }
    with_fresh(positions);
    return {};
  }
  if (starts->size() != ends->size()) {
    return invalid("Slice", fmt::format("starts and ends lengths differ: {} != {}", starts->size(), ends->size()));
  }
  const std::size_t k = starts->size();
  // Axes present but unreadable: every axis may be sliced.
  if (axes_named && !axes) {
    with_fresh(every);
    return {};
  }
  // Steps unknown: the sliced axes are still known, so only they become fresh.
  if (steps_named && !steps) {
    auto p = axes ? normalize_slice_axes(*axes, r) : default_slice_axes(k, r);
    if (!p) return std::unexpected(std::move(p.error()));
    with_fresh(*p);
    return {};
  }
  if (axes && axes->size() != k) {
    return invalid("Slice", fmt::format("axes has {} entries but starts has {}", axes->size(), k));
  }
  auto positions = axes ? normalize_slice_axes(*axes, r) : default_slice_axes(k, r);
  if (!positions) return std::unexpected(std::move(positions.error()));
  if (steps && steps->size() != positions->size()) {
    return invalid("Slice", fmt::format("steps has {} entries but axes has {}", steps->size(), positions->size()));
  }
  std::vector<DimExpr> out = dims;
  for (std::size_t i = 0; i < positions->size(); ++i) {
    const std::size_t p = (*positions)[i];
    const std::int64_t t = steps ? (*steps)[i] : 1;
    if (t == 0) return invalid("Slice", "step cannot be 0");
    const auto d = dims[p].as_constant();
    // Symbolic or negative extents become fresh. A zero extent stays 0 and never reaches
    // slice_extent, whose negative-step clamps need d >= 1.
    if (!d || *d < 0) {
      out[p] = ctx.fresh_dim();
    } else if (*d == 0) {
      out[p] = DimExpr::constant(0);
    } else {
      auto e = checked_extent("Slice", slice_extent(*d, (*starts)[i], (*ends)[i], t));
      if (!e) return std::unexpected(std::move(e.error()));
      out[p] = DimExpr::constant(*e);
    }
  }
  ctx.set_output(0, InferredType{std::move(out), dtype});
  // Runs after the type is set and adds contents only in the narrow axis-0, step-1 case.
  slice_shape_data(ctx);
  return {};
}

// The target comes from input 1's contents. Negative constant entries are rejected. Shapes are
// aligned from the right, with the shorter one padded by 1s. Example: input [3,1] with target
// [2,1,4] gives [2,3,4].
HandlerResult infer_expand(InferenceContext& ctx) {
  const auto& in = ctx.input_type(0);
  if (!in) return {};
  if (auto ok = require_1d_input(ctx, 1, "Expand"); !ok) return ok;
  const auto& target_data = ctx.input_data(1);
  if (ctx.inputs().size() < 2 || !target_data) return {};
  const auto& target = target_data->values;
  for (const DimExpr& t : target) {
    if (const auto c = t.as_constant(); c && *c < 0) {
      return invalid("Expand", fmt::format("target extent {} is outside 0..=isize::MAX", *c));
    }
  }
  const std::size_t r = in->dims.size();
  const std::size_t t = target.size();
  const std::size_t big_r = std::max(r, t);
  const DimExpr one = DimExpr::constant(1);
  std::vector<DimExpr> out;
  out.reserve(big_r);
  for (std::size_t i = 0; i < big_r; ++i) {
    const DimExpr& a = i < big_r - r ? one : in->dims[i - (big_r - r)];
    const DimExpr& b = i < big_r - t ? one : target[i - (big_r - t)];
    const auto ca = a.as_constant();
    const auto cb = b.as_constant();
    // Two constants that differ, where neither is 1, cannot broadcast. All other pairs go to
    // broadcast_dim.
    if (ca && cb && *ca != *cb && *ca != 1 && *cb != 1) {
      return invalid("Expand", fmt::format("incompatible broadcast dims {} and {} at axis {}", *ca, *cb, i));
    }
    auto d = broadcast_dim(ctx, a, b);
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(std::move(*d));
  }
  ctx.set_output(0, InferredType{std::move(out), in->dtype});
  return {};
}

// Without perm the axes are reversed. Negative perm entries wrap. Output dim i is input dim
// perm[i]. Example: [2,3,4] with perm [2,0,1] gives [4,2,3].
HandlerResult infer_transpose(InferenceContext& ctx) {
  const auto& in = ctx.input_type(0);
  if (!in) return {};
  const auto r = static_cast<std::int64_t>(in->dims.size());
  std::vector<std::int64_t> perm;
  if (const auto* p = ints_attr(ctx.node(), "perm")) {
    for (const std::int64_t v : *p) {
      const std::int64_t n = v < 0 ? v + r : v;
      if (n < 0 || n >= r) return invalid("Transpose", fmt::format("axis {} is out of range for rank {}", v, r));
      perm.push_back(n);
    }
  } else {
    for (std::int64_t i = r - 1; i >= 0; --i) perm.push_back(i);
  }
  // Runs after the range check and before the repeat check, so seen has r slots and every index
  // into it is in range.
  if (static_cast<std::int64_t>(perm.size()) != r) {
    return invalid("Transpose", fmt::format("perm length {} != rank {}", perm.size(), r));
  }
  std::vector<bool> seen(perm.size(), false);
  for (const std::int64_t p : perm) {
    if (seen[static_cast<std::size_t>(p)]) return invalid("Transpose", "perm must contain each axis exactly once");
    seen[static_cast<std::size_t>(p)] = true;
  }
  std::vector<DimExpr> out;
  out.reserve(perm.size());
  for (const std::int64_t p : perm) out.push_back(in->dims[static_cast<std::size_t>(p)]);
  ctx.set_output(0, InferredType{std::move(out), in->dtype});
  return {};
}

// The number is the opset version each handler is registered under. Squeeze and Unsqueeze get
// separate handlers at 1 and 13, matching where axes moves from an attribute to an input, and
// GatherND is registered under 11, 12 and 13.
void register_handlers(HandlerRegistry& r) {
  r.register_handler("", "Transpose", 1, infer_transpose);
  r.register_handler("", "Reshape", 1, infer_reshape);
  r.register_handler("", "Flatten", 1, infer_flatten);
  r.register_handler("", "Squeeze", 1, infer_squeeze_v1);
  r.register_handler("", "Squeeze", 13, infer_squeeze);
  r.register_handler("", "Unsqueeze", 1, infer_unsqueeze_v1);
  r.register_handler("", "Unsqueeze", 13, infer_unsqueeze);
  r.register_handler("", "Expand", 8, infer_expand);
  r.register_handler("", "Concat", 1, infer_concat);
  r.register_handler("", "Slice", 1, infer_slice);
  r.register_handler("", "Split", 1, infer_split);
  r.register_handler("", "Gather", 1, infer_gather);
  for (const std::uint64_t v : {11, 12, 13}) r.register_handler("", "GatherND", v, infer_gather_nd);
  r.register_handler("", "Trilu", 14, infer_trilu);
}

}  // namespace corvane::onnx::shape_inference::movement

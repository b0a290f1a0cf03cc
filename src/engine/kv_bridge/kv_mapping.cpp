/*
 * Works out, from a decoder session's declared inputs and outputs, which present key and value
 * outputs belong to which layer and which past input, and where each tensor's head, sequence and
 * head-size axes lie. It then reads token rows out of row-major float tensors by that geometry.
 * map_present_to_past sorts outputs into keys and values by name with kv_side and orders them with
 * sort_by_layer. It calls infer_kv_dims on every key and value and refuses any layer whose value
 * geometry differs from its key's. read_token_row copies one token's rows element by element;
 * token_run covers a range of tokens without copying and reports the same errors, in the same
 * order, that the row-by-row reads would.
 */
#include "engine/kv_bridge/kv_mapping.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/checked.h"
#include "engine/decode/kv_tensors.h"

namespace corvane::engine::kv_bridge {

using common::make_error;
using ort::SessionIoInfo;
using ort::TensorElementType;

namespace {

// The element types a present KV output may have; infer_kv_dims checks this before looking at the
// shape, and map_present_to_past refuses any other type.
bool is_float_kv(TensorElementType type) {
  return type == TensorElementType::Float32 || type == TensorElementType::Float16 ||
         type == TensorElementType::BFloat16;
}

// Lowers ASCII letters only, so the "key"/"value" tests in kv_side ignore case without depending
// on the locale; bytes outside A–Z pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

enum class KvSide { Key, Value };

// Key or value by the name's last component ("present_key_values.0.value" is a value); the
// whole name decides only when the last component names neither or both.
std::optional<KvSide> kv_side(std::string_view name) {
  const std::string low = lower(name);
  const auto dot = low.rfind('.');
  const std::string_view last = dot == std::string::npos ? std::string_view(low) : std::string_view(low).substr(dot + 1);
  // Example: "present.3.key_value" has both words in its last component, so the whole name
  // decides. "present_key_values.0.value" has only "value" there, so the "key" earlier in the name
  // is never looked at.
  const bool key = last.find("key") != std::string_view::npos;
  const bool value = last.find("value") != std::string_view::npos;
  if (key != value) return key ? KvSide::Key : KvSide::Value;
  // Key is tested before value, so a whole name holding both words counts as a key. A name with
  // neither word gives none, and map_present_to_past then skips that output.
  if (low.find("key") != std::string::npos) return KvSide::Key;
  if (low.find("value") != std::string::npos) return KvSide::Value;
  return std::nullopt;
}

// The first maximal run of ASCII digits as a layer number; none without one or on overflow.
std::optional<std::uint64_t> layer_number(std::string_view name) {
  // Example: "present.12.key" gives 12, and "block3.layer7" gives 3 because only the first run
  // counts. A run too long for uint64 gives none.
  auto first = std::find_if(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (first == name.end()) return std::nullopt;
  std::uint64_t n = 0;
  for (auto it = first; it != name.end() && *it >= '0' && *it <= '9'; ++it) {
    auto next = common::checked_mul<std::uint64_t>(n, 10);
    if (!next) return std::nullopt;
    auto sum = common::checked_add<std::uint64_t>(*next, static_cast<std::uint64_t>(*it - '0'));
    if (!sum) return std::nullopt;
    n = *sum;
  }
  return n;
}

void sort_by_layer(std::vector<const SessionIoInfo*>& list) {
  // The sort is stable, so outputs with equal layer numbers, or with none, keep their session
  // order; numbered outputs sort before unnumbered ones. Keys and values are sorted separately and
  // then paired by position, so both lists must come out in the same layer order.
  std::stable_sort(list.begin(), list.end(), [](const SessionIoInfo* a, const SessionIoInfo* b) {
    auto la = layer_number(a->name);
    auto lb = layer_number(b->name);
    if (la && lb) return *la < *lb;
    return la.has_value() && !lb.has_value();
  });
}

}  // namespace

// One entry per element of layer_dims, in layer order, carrying only heads and head size; the axis
// layout is not part of the paged-cache configuration.
std::vector<kv::LayerKvConfig> KvIoMapping::layer_configs() const {
  std::vector<kv::LayerKvConfig> out;
  out.reserve(layer_dims.size());
  for (const auto& g : layer_dims) out.push_back({g.kv_heads, g.head_dim});
  return out;
}

Result<KvGeometry> infer_kv_dims(const SessionIoInfo& output, const SessionIoInfo* past) {
  const auto& dims = output.dims;
  if (!is_float_kv(output.element_type) || dims.size() < 3) {
    return std::unexpected(make_error("present KV output '{}' must be Float32, Float16, or BFloat16 rank >= 3, got {} {}",
                                      output.name, output.element_type, ort::format_shape(dims)));
  }
  const std::size_t rank = dims.size();
  // The last axis is always the head-size axis and needs a declared positive length. The batch
  // axis 0 is never considered for any role.
  if (dims[rank - 1] <= 0) return std::unexpected(make_error("cannot infer KV head_dim from '{}'", output.name));
  bool any_positive = false;
  // Only the axes strictly between batch and head size can be head or sequence, and at least one
  // of them must be declared, or there is no head count.
  for (std::size_t a = 1; a + 1 < rank; ++a) any_positive = any_positive || dims[a] > 0;
  if (!any_positive) return std::unexpected(make_error("cannot infer KV heads from '{}'", output.name));

  // Example: [-1, 8, -1, 64] leaves only axis 2 open. Axis 2 becomes the sequence axis, axis 1 the
  // head axis with 8 heads, and head_dim is 64.
  std::vector<std::size_t> open;
  for (std::size_t a = 1; a + 1 < rank; ++a) {
    if (dims[a] <= 0) open.push_back(a);
  }
  // For a fully declared output such as [1, 8, 17, 64] with past [1, 8, 16, 64], the sequence axis
  // is the one middle axis that differs from the past or is symbolic in it. Without a past of the
  // same rank, open stays empty and the shape is refused.
  if (open.empty() && past != nullptr && past->dims.size() == rank) {
    for (std::size_t a = 1; a + 1 < rank; ++a) {
      if (past->dims[a] <= 0 || past->dims[a] != dims[a]) open.push_back(a);
    }
  }
  // Zero candidates, or several such as axes 1 and 3 of [-1, -1, 8, -1, 64], are refused rather
  // than resolved by a guess.
  if (open.size() != 1) {
    return std::unexpected(make_error(
        "cannot determine the KV layout of '{}' from its declared shape {}; the sequence axis must be the only "
        "symbolic axis after the batch axis (or differ from the past input's)",
        output.name, ort::format_shape(dims)));
  }
  KvGeometry g;
  g.axes.rank = rank;
  g.axes.dim = rank - 1;
  g.axes.seq = open.front();
  g.head_dim = static_cast<std::uint64_t>(dims[rank - 1]);
  bool found_head = false;
  for (std::size_t a = 1; a + 1 < rank; ++a) {
    if (a == g.axes.seq || dims[a] <= 0) continue;
    if (!found_head) {
      g.axes.head = a;
      g.kv_heads = static_cast<std::uint64_t>(dims[a]);
      found_head = true;
    } else if (dims[a] != 1) {
      // A second axis of real extent would be read at index 0 only: half the data lost.
      return std::unexpected(make_error(
          "cannot determine the KV layout of '{}' from its declared shape {}; more than one head axis",
          output.name, ort::format_shape(dims)));
    }
  }
  // Reached when the sequence axis took the only middle axis, e.g. a rank-3 output [1, 16, 64]
  // whose past is [1, 15, 64].
  if (!found_head) return std::unexpected(make_error("cannot infer KV heads from '{}'", output.name));
  return g;
}

Result<std::optional<KvIoMapping>> map_present_to_past(const ort::Session& session, std::uint64_t page_size,
                                                       kv::KvStorageDtype storage_dtype) {
  return map_present_to_past(session.inputs(), session.outputs(), page_size, storage_dtype);
}

Result<std::optional<KvIoMapping>> map_present_to_past(std::span<const SessionIoInfo> inputs,
                                                       std::span<const SessionIoInfo> outputs,
                                                       std::uint64_t page_size, kv::KvStorageDtype storage_dtype) {
  std::vector<const SessionIoInfo*> keys;
  std::vector<const SessionIoInfo*> values;
  // Only outputs that decode::present_kv_role accepts are considered; one whose name says neither
  // key nor value is skipped without error.
  for (const auto& out : outputs) {
    if (!decode::present_kv_role(out.name)) continue;
    auto side = kv_side(out.name);
    if (side == KvSide::Key) {
      keys.push_back(&out);
    } else if (side == KvSide::Value) {
      values.push_back(&out);
    }
  }
  // Having no present KV output is not an error: the graph has nothing to mirror, and the caller
  // gets none.
  if (keys.empty() && values.empty()) return std::nullopt;
  sort_by_layer(keys);
  sort_by_layer(values);
  // After sorting, keys[i] and values[i] are paired purely by their position in these lists, not
  // by name, so the counts must agree.
  if (keys.size() != values.size()) {
    return std::unexpected(make_error("model exposes mismatched present key/value outputs: {} keys, {} values",
                                      keys.size(), values.size()));
  }
  std::vector<std::string> past_names;
  for (const auto& in : inputs) {
    if (decode::past_kv_role(in.name)) past_names.push_back(in.name);
  }
  const decode::PortIndex input_ports(inputs);
  // past_by_key.find maps a present output name to its past input's name, or gives null. past_info
  // turns that name into the input's declared info, which lets infer_kv_dims use the past shape to
  // place a fully declared sequence axis.
  const decode::KvNameIndex past_by_key(past_names);
  auto past_info = [&](const std::string* name) -> const SessionIoInfo* {
    return name == nullptr ? nullptr : input_ports.find(*name);
  };

  KvIoMapping mapping;
  // Every key's geometry is inferred before any pairing is checked, so a shape error in a later
  // layer is reported ahead of a missing past input in an earlier one.
  for (const auto* key : keys) {
    auto g = infer_kv_dims(*key, past_info(past_by_key.find(key->name)));
    if (!g) return std::unexpected(g.error());
    mapping.layer_dims.push_back(*g);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto* key = keys[i];
    const auto* value = values[i];
    // Values are checked here, before their geometry is inferred; keys already passed the same
    // test inside infer_kv_dims.
    if (!is_float_kv(key->element_type) || !is_float_kv(value->element_type)) {
      return std::unexpected(EngineError("KV present outputs must be Float32, Float16, or BFloat16"));
    }
    const std::string* past_key = past_by_key.find(key->name);
    if (past_key == nullptr) return std::unexpected(make_error("missing past input for present output '{}'", key->name));
    const std::string* past_value = past_by_key.find(value->name);
    if (past_value == nullptr) {
      return std::unexpected(make_error("missing past input for present output '{}'", value->name));
    }
    // Pages hold keys and values of one layer with one geometry; a value tensor laid out
    // differently would be mirrored scrambled.
    auto vg = infer_kv_dims(*value, past_info(past_value));
    if (!vg) return std::unexpected(vg.error());
    // Equality covers heads, head size and every axis index, so a value whose head and sequence
    // axes are swapped relative to its key is refused even when the lengths match.
    if (*vg != mapping.layer_dims[i]) {
      return std::unexpected(make_error("present KV output '{}' has shape {}, which does not match its key output '{}' {}",
                                        value->name, ort::format_shape(value->dims), key->name,
                                        ort::format_shape(key->dims)));
    }
    mapping.layers.push_back({key->name, value->name, *past_key, *past_value});
  }
  mapping.num_layers = keys.size();
  // keys is not empty here: both lists empty returned none above, and one empty with the other not
  // failed the count check, so front() exists. The mapping-wide heads and head size are layer 0's;
  // per-layer values stay in layer_dims.
  mapping.kv_heads = mapping.layer_dims.front().kv_heads;
  mapping.head_dim = mapping.layer_dims.front().head_dim;
  mapping.page_size = page_size;
  mapping.storage_dtype = storage_dtype;
  return mapping;
}

namespace {

// The checks a read of token rows makes before it looks at positions: the head-size and head
// axes hold the geometry's lengths.
Result<void> check_row_axes(std::span<const std::int64_t> shape, const KvGeometry& geometry) {
  const KvAxes& ax = geometry.axes;
  const std::size_t rank = shape.size();
  // Lengths must match exactly: a tensor whose head axis holds 4 heads where the geometry says 8
  // is refused before any offset is computed.
  if (ax.dim >= rank || shape[ax.dim] < 0 || static_cast<std::uint64_t>(shape[ax.dim]) != geometry.head_dim) {
    return std::unexpected(EngineError("KV tensor head_dim axis not found"));
  }
  if (ax.head >= rank || shape[ax.head] < 0 || static_cast<std::uint64_t>(shape[ax.head]) != geometry.kv_heads) {
    return std::unexpected(EngineError("KV tensor head axis not found"));
  }
  return {};
}

// The positions the sequence axis holds (none when the axis is missing).
std::uint64_t sequence_length(std::span<const std::int64_t> shape, const KvAxes& ax) {
  // A non-positive length counts as no positions, so every position fails the callers' position
  // check.
  return ax.seq < shape.size() && shape[ax.seq] > 0 ? static_cast<std::uint64_t>(shape[ax.seq]) : 0;
}

// Row-major strides, a negative length counting as empty; none on overflow.
std::optional<std::vector<std::uint64_t>> row_strides(std::span<const std::int64_t> shape) {
  // Example: [1, 8, 16, 64] gives [8192, 1024, 64, 1]. Axis 0's length never enters a stride, so
  // the batch length is not multiplied or checked here.
  std::vector<std::uint64_t> strides(shape.size(), 1);
  for (std::size_t a = shape.size(); a-- > 1;) {
    auto s = common::checked_mul(strides[a], static_cast<std::uint64_t>(std::max<std::int64_t>(shape[a], 0)));
    if (!s) return std::nullopt;
    strides[a - 1] = *s;
  }
  return strides;
}

EngineError sequence_axis_error() { return EngineError("KV tensor sequence axis not found"); }
EngineError out_of_bounds_error() { return EngineError("present KV tensor index out of bounds"); }

}  // namespace

Result<void> read_token_row(std::span<const float> data, std::span<const std::int64_t> shape,
                            const KvGeometry& geometry, std::uint64_t position, std::vector<float>& row) {
  if (auto ok = check_row_axes(shape, geometry); !ok) return ok;
  const KvAxes& ax = geometry.axes;
  // position must be below the sequence length, so a 16-position tensor accepts positions 0 to 15.
  if (sequence_length(shape, ax) <= position) return std::unexpected(sequence_axis_error());
  const auto strides = row_strides(shape);
  if (!strides) return std::unexpected(out_of_bounds_error());
  // A call refused by the shape checks above leaves row as it was; one refused by the bounds check
  // below leaves row partly filled.
  row.clear();
  row.reserve(geometry.kv_heads * geometry.head_dim);
  // The batch axis, and any axis other than head, sequence and head size, stays at index 0, so it
  // adds nothing to the offset.
  const std::uint64_t base = position * (*strides)[ax.seq];
  for (std::uint64_t h = 0; h < geometry.kv_heads; ++h) {
    const std::uint64_t head_base = base + h * (*strides)[ax.head];
    for (std::uint64_t d = 0; d < geometry.head_dim; ++d) {
      const std::uint64_t offset = head_base + d * (*strides)[ax.dim];
      // Each element is bounds-checked on its own, since data may be shorter than the shape
      // implies.
      if (offset >= data.size()) return std::unexpected(out_of_bounds_error());
      row.push_back(data[offset]);
    }
  }
  return {};
}

TokenRun token_run(std::span<const float> data, std::span<const std::int64_t> shape, const KvGeometry& geometry,
                   std::uint64_t first, std::uint64_t end) {
  TokenRun out;
  // An empty or reversed range gives an empty run with no error.
  const std::uint64_t want = end > first ? end - first : 0;
  if (want == 0) return out;
  const auto refuse = [&](EngineError error) {
    out.error = std::move(error);
    return out;
  };
  if (auto ok = check_row_axes(shape, geometry); !ok) return refuse(ok.error());
  const KvAxes& ax = geometry.axes;
  // Rows are handed out as spans that start at a head's offset and read head_dim contiguous
  // floats, which needs the head-size stride to be 1, i.e. the last axis.
  if (ax.dim + 1 != shape.size()) return refuse(EngineError("KV tensor head_dim axis not found"));
  const std::uint64_t positions = sequence_length(shape, ax);
  // Example: 4 positions with first 1 and end 6 give want 5 and in_sequence 3.
  const std::uint64_t in_sequence = positions > first ? std::min(positions - first, want) : 0;
  if (in_sequence == 0) return refuse(sequence_axis_error());
  const auto strides = row_strides(shape);
  if (!strides) return refuse(out_of_bounds_error());
  const std::uint64_t head_stride = (*strides)[ax.head];
  const std::uint64_t token_stride = (*strides)[ax.seq];

  // Token t's rows are read up to t * token_stride + reach, which must lie within the data.
  std::uint64_t in_data = want;
  // With no heads or a zero head size no element is read, so the data length places no limit on
  // the run.
  if (geometry.kv_heads > 0 && geometry.head_dim > 0) {
    const auto heads = common::checked_mul(geometry.kv_heads - 1, head_stride);
    const auto reach = heads ? common::checked_add(*heads, geometry.head_dim - 1) : std::nullopt;
    if (!reach || *reach >= data.size()) {
      in_data = 0;
    } else if (token_stride > 0) {
      // Counts the t with t * token_stride + reach < data.size(). Example: shape [1, 2, 4, 3] over
      // 24 floats has head_stride 12, token_stride 3 and reach 14, so readable is (24 - 14 - 1) /
      // 3 + 1 = 4. With first 1 and end 6, in_data is then 3, the same as in_sequence, so tokens
      // is 3 and the error is the sequence axis's.
      const std::uint64_t readable = (data.size() - *reach - 1) / token_stride + 1;
      in_data = readable > first ? std::min(readable - first, want) : 0;
    }
  }
  out.tokens = std::min(in_sequence, in_data);
  // A token past both ends fails on the sequence axis first, as read_token_row checks it first.
  if (in_data < in_sequence) {
    out.error = out_of_bounds_error();
  } else if (in_sequence < want) {
    out.error = sequence_axis_error();
  }
  // The run starts at token first. Because first was below readable, first * token_stride + reach
  // lies inside data, so the subspan is in range. An empty run gets no rows.
  if (out.tokens > 0 && geometry.kv_heads > 0 && geometry.head_dim > 0) {
    out.rows = kv::RowRun{data.subspan(first * token_stride), head_stride, token_stride};
  }
  return out;
}

Result<std::vector<float>> read_token_row(std::span<const float> data, std::span<const std::int64_t> shape,
                                          const KvGeometry& geometry, std::uint64_t position) {
  std::vector<float> row;
  if (auto r = read_token_row(data, shape, geometry, position, row); !r) return std::unexpected(r.error());
  return row;
}

}  // namespace corvane::engine::kv_bridge

/*
 * Moves KV rows between a decoder session's past/present tensors, the paged KV cache and transfer
 * payloads, using the layer names and geometry a KvIoMapping holds. mirror_present_into_pages
 * copies a step's new present rows into a sequence's pages, and write_exported_into_pages and
 * gather_chunk_payload do the same for exported past tensors. In the other direction,
 * past_inputs_from_pages, load_pages_into_runner, load_paged_kv and past_inputs_from_payload build
 * past input tensors from pages, a gathered copy or fetched chunks. Reads go through token_run and
 * layer_runs, which stop at the first token any tensor cannot give; writes into tensors go through
 * past_shape and scatter. rewind_sequence cuts the pages and the runner's own KV back to one
 * length.
 */
#include "engine/kv_bridge/kv_transfer.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "common/checked.h"
#include "engine/decode/runner.h"

namespace corvane::engine::kv_bridge {

using common::make_error;
using ort::SessionIoInfo;
using ort::Tensor;

namespace {

EngineError from_ort(const ort::OrtError& e) { return EngineError(e.to_string()); }

// Row-major strides of `shape`; none when a dim is negative or the size overflows.
std::optional<std::vector<std::uint64_t>> strides_of(std::span<const std::int64_t> shape) {
  // Unlike the mapping's row_strides, a negative length here refuses the whole shape, and the
  // total element count, axis 0 included, is checked for overflow. Example: [1, 8, 5, 64] gives
  // [2560, 320, 64, 1].
  std::vector<std::uint64_t> strides(shape.size(), 1);
  std::uint64_t acc = 1;
  for (std::size_t a = shape.size(); a-- > 0;) {
    if (shape[a] < 0) return std::nullopt;
    strides[a] = acc;
    auto next = common::checked_mul(acc, static_cast<std::uint64_t>(shape[a]));
    if (!next) return std::nullopt;
    acc = *next;
  }
  return strides;
}

// The geometry's axes as they apply to a tensor of `rank` (past inputs share the present
// outputs' layout; a past input of another rank keeps its sequence axis at rank - 2).
KvAxes axes_for_rank(const KvGeometry& g, std::size_t rank) {
  // Example: a rank-4 geometry applied to a rank-5 past input puts head at 2, sequence at 3 and
  // head size at 4.
  if (g.axes.rank == rank) return g.axes;
  KvAxes a;
  a.rank = rank;
  a.dim = rank - 1;
  a.seq = rank - 2;
  a.head = rank >= 4 ? rank - 3 : 1;
  return a;
}

// The past input shape for T positions: the declared dims with batch 1 and the sequence axis T.
Result<std::vector<std::int64_t>> past_shape(const SessionIoInfo* info, const char* missing, const KvGeometry& g,
                                             std::uint64_t tokens) {
  // missing is the error text used when the session has no input by that name.
  if (info == nullptr) return std::unexpected(EngineError(missing));
  if (info->dims.size() < 3) {
    return std::unexpected(make_error("KV past shape rank must be >= 3, got {}", ort::format_shape(info->dims)));
  }
  const KvAxes axes = axes_for_rank(g, info->dims.size());
  std::vector<std::int64_t> shape = info->dims;
  // Batch becomes 1 and the sequence axis the token count even when they are declared fixed.
  // Example: declared [-1, 8, -1, 64] with 5 tokens becomes [1, 8, 5, 64], and 0 tokens leaves an
  // empty sequence axis.
  shape[0] = 1;
  shape[axes.seq] = static_cast<std::int64_t>(tokens);
  // Symbolic head or head-size axes take the mapping's geometry.
  if (shape[axes.head] < 0) shape[axes.head] = static_cast<std::int64_t>(g.kv_heads);
  if (shape[axes.dim] < 0) shape[axes.dim] = static_cast<std::int64_t>(g.head_dim);
  for (std::size_t a = 0; a < shape.size(); ++a) {
    // Any axis still symbolic, other than batch, sequence, head and head size, gets length 1.
    if (shape[a] < 0) shape[a] = 1;
  }
  // A declared head or head-size length that disagrees with the mapping, such as 4 heads where the
  // geometry has 8, is refused here.
  if (static_cast<std::uint64_t>(shape[axes.head]) != g.kv_heads ||
      static_cast<std::uint64_t>(shape[axes.dim]) != g.head_dim) {
    return std::unexpected(make_error("KV past input '{}' declares shape {}, which does not hold {} heads of size {}",
                                      info->name, ort::format_shape(info->dims), g.kv_heads, g.head_dim));
  }
  return shape;
}

// Places [heads][tokens][head_dim] data (token t of `src` at t + offset) into a tensor buffer
// of `shape` laid out by `axes`.
Result<void> scatter(std::span<const float> src, std::uint64_t heads, std::uint64_t tokens, std::uint64_t head_dim,
                     std::uint64_t offset, std::span<const std::int64_t> shape, const KvAxes& axes,
                     std::vector<float>& dst) {
  // Axes other than head, sequence and head size are written at index 0, so dst must already be
  // sized for the whole shape; the elements not written keep what they held.
  auto strides = strides_of(shape);
  if (!strides) return std::unexpected(make_error("KV tensor shape {} is invalid", ort::format_shape(shape)));
  for (std::uint64_t h = 0; h < heads; ++h) {
    for (std::uint64_t t = 0; t < tokens; ++t) {
      // Example: with 2 tokens of head_dim 64, head 1 token 0 starts at source index (1 * 2 + 0) *
      // 64 = 128; with offset 3 it lands at one head stride plus 3 sequence strides into dst.
      const std::uint64_t from = (h * tokens + t) * head_dim;
      const std::uint64_t to = h * (*strides)[axes.head] + (t + offset) * (*strides)[axes.seq];
      for (std::uint64_t d = 0; d < head_dim; ++d) {
        const std::uint64_t at = to + d * (*strides)[axes.dim];
        // Both sides are bounds-checked per element; a failure returns with the elements written
        // so far still in dst.
        if (at >= dst.size() || from + d >= src.size()) {
          return std::unexpected(EngineError("present KV tensor index out of bounds"));
        }
        dst[at] = src[from + d];
      }
    }
  }
  return {};
}

// Rows [start, end) of every layer's key and value tensors as runs for the paged cache, up to
// the first token some layer cannot give; `error` is then that layer's reason (the first in
// layer order, key before value), as reading the rows token by token would find it.
struct LayerRuns {
  std::vector<kv::LayerRowRuns> layers;
  std::uint64_t tokens = 0;
  std::optional<EngineError> error;
};

LayerRuns layer_runs(std::span<const LayerKvView> layers, std::span<const KvGeometry> dims, std::uint64_t start,
                     std::uint64_t end) {
  LayerRuns out;
  // The count starts at the full range and only shrinks. For an empty range no run is shorter, so
  // there is no error.
  out.tokens = end > start ? end - start : 0;
  out.layers.reserve(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const KvGeometry& g = dims[i];
    // Each tensor gets the axes for its own rank, so a key and a value of different ranks each get
    // their own layout from axes_for_rank.
    auto run_of = [&](std::span<const float> data, std::span<const std::int64_t> shape) {
      return token_run(data, shape, KvGeometry{g.kv_heads, g.head_dim, axes_for_rank(g, shape.size())}, start, end);
    };
    TokenRun key = run_of(layers[i].key, layers[i].key_shape);
    TokenRun value = run_of(layers[i].value, layers[i].value_shape);
    for (TokenRun* run : {&key, &value}) {
      // Only a strictly shorter run replaces the error. Among runs that stop at the same token,
      // the first one seen keeps its reason, which gives layer order, key before value.
      if (run->tokens < out.tokens) {
        out.tokens = run->tokens;
        out.error = std::move(run->error);
      }
    }
    // Every layer's runs are kept even after one stops short; callers write only out.tokens rows
    // of them. dims must hold an entry for every layer, which both callers check before calling.
    out.layers.push_back(kv::LayerRowRuns{key.rows, value.rows, g.kv_heads, g.head_dim});
  }
  return out;
}

std::unordered_map<std::string_view, const SessionIoInfo*> index_inputs(const ort::Session& session) {
  std::unordered_map<std::string_view, const SessionIoInfo*> out;
  // The keys are views of the session's input names, so the index is usable only while the
  // session's input list is; a name listed twice keeps its last entry.
  for (const auto& in : session.inputs()) out[in.name] = &in;
  return out;
}

const SessionIoInfo* lookup(const std::unordered_map<std::string_view, const SessionIoInfo*>& index,
                            const std::string& name) {
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

Result<void> mirror_present_into_pages(const ort::Session& session, const KvIoMapping& mapping,
                                       kv::PagedKvCache& cache, std::uint64_t sequence,
                                       std::span<const Tensor> outputs, std::uint64_t start_row,
                                       std::uint64_t row_count) {
  return mirror_present_into_pages(session.output_names(), mapping, cache, sequence, outputs, start_row, row_count);
}

Result<void> mirror_present_into_pages(std::span<const std::string> output_names, const KvIoMapping& mapping,
                                       kv::PagedKvCache& cache, std::uint64_t sequence,
                                       std::span<const Tensor> outputs, std::uint64_t start_row,
                                       std::uint64_t row_count) {
  std::unordered_map<std::string_view, std::size_t> index;
  // Names map to positions in outputs, which must follow the same order as output_names. A name
  // whose position lies past the end of outputs counts as missing.
  for (std::size_t i = 0; i < output_names.size(); ++i) index[output_names[i]] = i;
  auto read = [&](const std::string& name, std::vector<float>& data, std::vector<std::int64_t>& shape) -> Result<void> {
    auto it = index.find(name);
    if (it == index.end() || it->second >= outputs.size()) {
      return std::unexpected(make_error("missing output '{}'", name));
    }
    const Tensor& t = outputs[it->second];
    // widen_to_f32 gives a float copy, so Float16 and BFloat16 outputs are handled as Float32 from
    // here on.
    auto values = t.widen_to_f32();
    if (!values) return std::unexpected(from_ort(values.error()));
    data = std::move(*values);
    shape.assign(t.shape().begin(), t.shape().end());
    return {};
  };
  // Every layer's present tensors are read before row_count is checked, so a missing or unreadable
  // output fails the call even when there is nothing to write.
  std::vector<LayerKvF32> owned(mapping.layers.size());
  for (std::size_t i = 0; i < mapping.layers.size(); ++i) {
    if (auto ok = read(mapping.layers[i].present_key, owned[i].key, owned[i].key_shape); !ok) return ok;
    if (auto ok = read(mapping.layers[i].present_value, owned[i].value, owned[i].value_shape); !ok) return ok;
  }
  // layers holds views into owned, which stays alive until the cache write below has finished.
  const std::vector<LayerKvView> layers = views_of(owned);
  if (row_count == 0) return {};
  if (mapping.layer_dims.size() != layers.size()) {
    return std::unexpected(EngineError("KV mapping holds a different number of layer geometries than layers"));
  }
  // Rows are appended after the sequence's current length: present row start_row goes to page
  // position before, the next row to before + 1, and so on.
  const auto before = cache.table().sequence_len(sequence);
  if (!before) {
    return std::unexpected(
        make_error("Failed to mirror present KV into pages: {}", kv::KvError::sequence_not_found(sequence).to_string()));
  }
  // Rows of a failed call must not stay behind: the pages would no longer match the runner.
  auto roll_back = [&](EngineError e) -> Result<void> {
    (void)cache.truncate_sequence(sequence, *before);
    return std::unexpected(std::move(e));
  };
  // Rows missing from any layer fail the whole call before anything is written.
  // write_exported_into_pages differs: it keeps the rows before the first missing one.
  LayerRuns runs = layer_runs(layers, mapping.layer_dims, start_row, start_row + row_count);
  if (runs.error) return roll_back(std::move(*runs.error));
  // A failed cache write is also rolled back to the length the sequence had before the call.
  if (auto appended = cache.write_token_rows(sequence, *before, row_count, runs.layers); !appended) {
    return roll_back(make_error("Failed to mirror present KV into pages: {}", appended.error().to_string()));
  }
  return {};
}

Result<void> rewind_sequence(const ort::Session& session, const KvIoMapping* mapping, kv::PagedKvCache& cache,
                             std::uint64_t sequence, decode::DecodeSessionRunner& runner, std::uint64_t& kv_length,
                             std::uint64_t target) {
  // A runner that does not carry KV between steps has nothing to keep in step, so kv_length is
  // reset to 0 and the pages are left as they are.
  if (!runner.carries_kv) {
    kv_length = 0;
    return {};
  }
  if (kv_length == target) return {};
  auto truncate = [&]() -> Result<void> {
    if (auto r = cache.truncate_sequence(sequence, target); !r) {
      return std::unexpected(
          make_error("Failed to rewind KV sequence {} to {}: {}", sequence, target, r.error().to_string()));
    }
    return {};
  };
  // For a runner with its own session kind, the pages are cut first and then the runner rewinds
  // itself; kv_length changes only after both succeed.
  if (runner.has_session_kind()) {
    if (auto ok = truncate(); !ok) return ok;
    if (auto ok = runner.rewind(target); !ok) return ok;
    kv_length = target;
    return {};
  }
  // For a sliding-window runner the order is reversed: the runner rewinds from kv_length first,
  // then the pages are cut.
  if (runner.window_on()) {
    if (auto ok = runner.rewind_sliding_window(kv_length, target); !ok) return ok;
    if (auto ok = truncate(); !ok) return ok;
    kv_length = target;
    return {};
  }
  // Otherwise the runner's past tensors can only be rebuilt from pages, which needs a mapping.
  if (mapping == nullptr) {
    return std::unexpected(EngineError("cannot rewind ORT KV tensors without paged KV materialization"));
  }
  if (auto ok = truncate(); !ok) return ok;
  // kv_length follows the pages from here on: if rebuilding the runner fails below, the pages and
  // kv_length already stand at target.
  kv_length = target;
  if (target == 0) {
    // Rewinding to 0 empties the runner's cached KV outright, with no rebuild from pages.
    runner.cached_kv.clear();
    runner.cached_kv_len.reset();
    runner.host_kv_positions = 0;
    return {};
  }
  // The runner's own tensors still hold the kept positions: the next step takes only those, so
  // the rewind costs what the pages drop.
  if (runner.cut_cached_kv(target)) return {};
  std::optional<kv::KvError> failure;
  // failure receives the cache's own error when the pages could not be read. Other errors, such as
  // shape mismatches, come back through loaded unchanged.
  auto loaded = load_pages_into_runner(session, *mapping, runner, cache, sequence, &failure);
  if (!loaded && failure) {
    return std::unexpected(
        make_error("Failed to materialize rewound KV sequence {}: {}", sequence, failure->to_string()));
  }
  return loaded;
}

Result<ort::KvPayload> past_inputs_from_pages(const ort::Session& session, const KvIoMapping& mapping,
                                              const kv::PagedKvCache& cache, std::uint64_t sequence,
                                              std::optional<kv::KvError>* kv_failure) {
  // Turns a cache error into the returned EngineError, and also hands the KvError to kv_failure
  // when the caller passed a place for it.
  auto cache_failed = [&](kv::KvError e) {
    EngineError out(e.to_string());
    if (kv_failure != nullptr) *kv_failure = std::move(e);
    return std::unexpected(std::move(out));
  };
  const auto& table = cache.table();
  const auto first = table.first_retained(sequence);
  const auto sink = table.sink_len(sequence);
  const auto tokens = cache.retained_len(sequence);
  // A missing tensor configuration is reported in preference to a missing sequence.
  if (!first || !sink || !tokens || !table.tensor_config()) {
    return cache_failed(!table.tensor_config() ? kv::KvError::tensor_storage_not_configured()
                                               : kv::KvError::sequence_not_found(sequence));
  }
  // Only a sequence that still starts at position 0 with no sink can be laid out as contiguous
  // past positions 0 to tokens - 1.
  if (*first != 0 || *sink != 0) {
    return std::unexpected(make_error(
        "cannot load paged KV starting at absolute position {} (sink_len {}) into a contiguous past/present graph; "
        "discontinuous attention-sink positions require explicit position_ids support",
        *first, *sink));
  }
  const std::vector<kv::LayerKvConfig>& configs = table.layer_configs();
  if (configs.size() != mapping.layers.size()) {
    return std::unexpected(
        make_error("gathered KV holds {} layers, but the model has {}", configs.size(), mapping.layers.size()));
  }
  const auto inputs = index_inputs(session);
  struct Past {
    const KvLayerNames* names;
    const SessionIoInfo* key_info;
    const SessionIoInfo* value_info;
    std::vector<std::int64_t> key_shape;
    std::vector<std::int64_t> value_shape;
  };
  std::vector<Past> pasts;
  pasts.reserve(configs.size());
  // direct stays true only if every layer's key and value inputs are Float32 and their rows can be
  // written straight into newly allocated tensors. A single tensor that fails the test sends every
  // layer through the gathered copy.
  bool direct = true;
  for (std::size_t i = 0; i < mapping.layers.size(); ++i) {
    const KvGeometry& g = mapping.layer_dims[i];
    if (configs[i].num_kv_heads != g.kv_heads || configs[i].head_dim != g.head_dim) {
      return std::unexpected(make_error("gathered KV layer {} holds {} heads of size {}, but the model has {} of size {}",
                                        i, configs[i].num_kv_heads, configs[i].head_dim, g.kv_heads, g.head_dim));
    }
    const KvLayerNames& names = mapping.layers[i];
    const SessionIoInfo* key_info = lookup(inputs, names.past_key);
    auto key_shape = past_shape(key_info, "missing key past input shape", g, *tokens);
    if (!key_shape) return std::unexpected(key_shape.error());
    const SessionIoInfo* value_info = lookup(inputs, names.past_value);
    auto value_shape = past_shape(value_info, "missing value past input shape", g, *tokens);
    if (!value_shape) return std::unexpected(value_shape.error());
    for (const auto* shape : {&*key_shape, &*value_shape}) {
      // Example: [1, 8, 5, 64] for 8 heads of size 64 has 2560 = 8 × 5 × 64 elements and head-size
      // stride 1, so it qualifies; [2, 8, 5, 64] has twice as many elements and does not.
      const KvAxes axes = axes_for_rank(g, shape->size());
      auto strides = strides_of(*shape);
      auto count = common::checked_product<std::size_t>(*shape);
      // Every element is some head's row when the other axes are unit ones and rows are packed.
      direct = direct && strides && count && (*strides)[axes.dim] == 1 && *count == g.kv_heads * *tokens * g.head_dim;
    }
    // key_info and value_info are not null here, because past_shape refused a missing input above.
    direct = direct && key_info->element_type == ort::TensorElementType::Float32 &&
             value_info->element_type == ort::TensorElementType::Float32;
    pasts.push_back({&names, key_info, value_info, std::move(*key_shape), std::move(*value_shape)});
  }
  ort::KvPayload out;
  if (!direct) {
    // Narrowed or unusually laid out inputs: through a gathered f32 copy.
    auto gathered = cache.gather_sequence(sequence);
    if (!gathered) return cache_failed(gathered.error());
    for (std::size_t i = 0; i < pasts.size(); ++i) {
      const KvGeometry& g = mapping.layer_dims[i];
      auto build = [&](const std::vector<float>& src, const std::vector<std::int64_t>& shape,
                       const SessionIoInfo& info) -> Result<Tensor> {
        auto count = common::checked_product<std::size_t>(shape);
        if (!count) return std::unexpected(make_error("KV tensor shape {} is invalid", ort::format_shape(shape)));
        std::vector<float> data(*count, 0.0f);
        if (auto ok = scatter(src, g.kv_heads, *tokens, g.head_dim, 0, shape, axes_for_rank(g, shape.size()), data);
            !ok) {
          return std::unexpected(ok.error());
        }
        auto t = Tensor::from_f32_as(data, shape, info.element_type);
        if (!t) return std::unexpected(from_ort(t.error()));
        return std::move(*t);
      };
      auto key = build(gathered->layers[i].keys, pasts[i].key_shape, *pasts[i].key_info);
      if (!key) return std::unexpected(key.error());
      // Key then value for each layer, so the payload follows mapping order.
      out.emplace_back(pasts[i].names->past_key, std::move(*key));
      auto value = build(gathered->layers[i].values, pasts[i].value_shape, *pasts[i].value_info);
      if (!value) return std::unexpected(value.error());
      out.emplace_back(pasts[i].names->past_value, std::move(*value));
    }
    return out;
  }
  std::vector<kv::LayerRowDests> dests;
  dests.reserve(pasts.size());
  for (std::size_t i = 0; i < pasts.size(); ++i) {
    const KvGeometry& g = mapping.layer_dims[i];
    auto dest = [&](const std::vector<std::int64_t>& shape, const std::string& name) -> Result<kv::RowDest> {
      // In the direct path each past tensor is allocated as Float32, and its buffer is handed to
      // the cache as a RowDest with head and token strides, so the cache writes rows in place with
      // no f32 intermediate.
      auto t = Tensor::allocate_cpu(shape, ort::TensorElementType::Float32);
      if (!t) return std::unexpected(from_ort(t.error()));
      std::span<float> data;
      // An empty tensor, as with 0 retained tokens, keeps an empty span and never asks for a data
      // pointer.
      if (t->element_count() > 0) {
        auto ptr = t->data_ptr();
        if (!ptr) return std::unexpected(from_ort(ptr.error()));
        data = std::span<float>(static_cast<float*>(*ptr), t->element_count());
      }
      const KvAxes axes = axes_for_rank(g, shape.size());
      // strides_of cannot fail here, since the direct check above already found strides for this
      // same shape.
      const auto strides = *strides_of(shape);
      // The tensor enters out here, so out holds key and value tensors in layer order once every
      // dest has been built.
      out.emplace_back(name, std::move(*t));
      return kv::RowDest{data, strides[axes.head], strides[axes.seq]};
    };
    auto key = dest(pasts[i].key_shape, pasts[i].names->past_key);
    if (!key) return std::unexpected(key.error());
    auto value = dest(pasts[i].value_shape, pasts[i].names->past_value);
    if (!value) return std::unexpected(value.error());
    dests.push_back({*key, *value});
  }
  // The cache is asked to fill the tensors only after all of them exist; a cache failure drops
  // them and reports through kv_failure.
  if (auto ok = cache.gather_rows_into(sequence, dests); !ok) return cache_failed(ok.error());
  return out;
}

Result<void> load_pages_into_runner(const ort::Session& session, const KvIoMapping& mapping,
                                    decode::DecodeSessionRunner& runner, const kv::PagedKvCache& cache,
                                    std::uint64_t sequence, std::optional<kv::KvError>* kv_failure) {
  // Everything is built before the runner is touched, so a failure leaves the runner's KV state as
  // it was.
  auto past = past_inputs_from_pages(session, mapping, cache, sequence, kv_failure);
  if (!past) return std::unexpected(past.error());
  const auto tokens = cache.retained_len(sequence);  // the positions the call above loaded
  runner.host_kv_positions.reset();
  // Every previously cached tensor is dropped before the new ones go in, so no name outside the
  // mapping survives the load.
  runner.cached_kv.clear();
  runner.cached_kv_len.reset();
  for (auto& [name, tensor] : *past) runner.cached_kv.insert_or_assign(name, std::move(tensor));
  if (tokens) runner.host_kv_positions = *tokens;
  return {};
}

Result<void> load_paged_kv(const ort::Session& session, const KvIoMapping& mapping,
                           decode::DecodeSessionRunner& runner, const kv::GatheredKv& gathered) {
  // Same contiguity rule as past_inputs_from_pages, checked here on a copy the caller has already
  // gathered.
  if (gathered.first_retained != 0 || gathered.sink_len != 0) {
    return std::unexpected(make_error(
        "cannot load paged KV starting at absolute position {} (sink_len {}) into a contiguous past/present graph; "
        "discontinuous attention-sink positions require explicit position_ids support",
        gathered.first_retained, gathered.sink_len));
  }
  if (gathered.layers.size() != mapping.layers.size()) {
    return std::unexpected(make_error("gathered KV holds {} layers, but the model has {}", gathered.layers.size(),
                                      mapping.layers.size()));
  }
  const auto inputs = index_inputs(session);
  // The runner's KV state is cleared before any layer is built. Each tensor is inserted as soon as
  // it is built, and host_kv_positions is set only after every layer succeeds.
  runner.host_kv_positions.reset();
  runner.cached_kv.clear();
  runner.cached_kv_len.reset();
  const std::uint64_t tokens = gathered.len;
  for (std::size_t i = 0; i < mapping.layers.size(); ++i) {
    const KvLayerNames& names = mapping.layers[i];
    const kv::LayerKv& layer = gathered.layers[i];
    KvGeometry g = mapping.layer_dims[i];
    if (layer.num_kv_heads != g.kv_heads || layer.head_dim != g.head_dim) {
      return std::unexpected(make_error("gathered KV layer {} holds {} heads of size {}, but the model has {} of size {}",
                                        i, layer.num_kv_heads, layer.head_dim, g.kv_heads, g.head_dim));
    }
    const SessionIoInfo* key_info = lookup(inputs, names.past_key);
    auto key_shape = past_shape(key_info, "missing key past input shape", g, tokens);
    if (!key_shape) return std::unexpected(key_shape.error());
    const SessionIoInfo* value_info = lookup(inputs, names.past_value);
    auto value_shape = past_shape(value_info, "missing value past input shape", g, tokens);
    if (!value_shape) return std::unexpected(value_shape.error());
    auto build = [&](const std::vector<float>& src, const std::vector<std::int64_t>& shape,
                     const SessionIoInfo& info) -> Result<Tensor> {
      auto count = common::checked_product<std::size_t>(shape);
      if (!count) return std::unexpected(make_error("KV tensor shape {} is invalid", ort::format_shape(shape)));
      // Zero-filled, so any element scatter does not reach, such as a later index of an extra
      // unit-or-more axis, is 0.
      std::vector<float> data(*count, 0.0f);
      if (auto ok = scatter(src, g.kv_heads, tokens, g.head_dim, 0, shape, axes_for_rank(g, shape.size()), data); !ok) {
        return std::unexpected(ok.error());
      }
      // Converted to the past input's declared element type, so a Float16 input receives Float16
      // data.
      auto t = Tensor::from_f32_as(data, shape, info.element_type);
      if (!t) return std::unexpected(from_ort(t.error()));
      return std::move(*t);
    };
    auto key = build(layer.keys, *key_shape, *key_info);
    if (!key) return std::unexpected(key.error());
    runner.cached_kv.insert_or_assign(names.past_key, std::move(*key));
    auto value = build(layer.values, *value_shape, *value_info);
    if (!value) return std::unexpected(value.error());
    runner.cached_kv.insert_or_assign(names.past_value, std::move(*value));
  }
  runner.host_kv_positions = tokens;
  return {};
}

Result<ort::KvPayload> past_inputs_from_payload(const ort::Session& session, const KvIoMapping& mapping,
                                                std::span<const ImportChunk> chunks, std::uint64_t total_tokens) {
  const auto inputs = index_inputs(session);
  ort::KvPayload out;
  // Every layer is built with the mapping-wide heads and head size rather than its own; only the
  // axes come from layer_dims.
  const std::uint64_t heads = mapping.kv_heads;
  const std::uint64_t dim = mapping.head_dim;
  for (std::size_t i = 0; i < mapping.layers.size(); ++i) {
    const KvLayerNames& names = mapping.layers[i];
    KvGeometry g = mapping.layer_dims[i];
    g.kv_heads = heads;
    g.head_dim = dim;
    auto key_shape = past_shape(lookup(inputs, names.past_key), "missing key past input shape", g, total_tokens);
    if (!key_shape) return std::unexpected(key_shape.error());
    auto value_shape = past_shape(lookup(inputs, names.past_value), "missing value past input shape", g, total_tokens);
    if (!value_shape) return std::unexpected(value_shape.error());
    // The buffer size comes from the key shape and is used for the values too.
    auto size = common::checked_product<std::size_t>(*key_shape);
    if (!size) return std::unexpected(make_error("KV tensor shape {} is invalid", ort::format_shape(*key_shape)));
    // Positions no chunk covers stay zero; where chunks overlap, the later chunk in the list
    // overwrites the positions they share.
    std::vector<float> keys(*size, 0.0f);
    std::vector<float> values(*size, 0.0f);
    for (const auto& chunk : chunks) {
      if (chunk.payload.layers.size() <= i) return std::unexpected(EngineError("fetched payload missing a layer"));
      const kv::KvPayloadLayer& layer = chunk.payload.layers[i];
      const std::uint64_t n = chunk.payload.num_tokens;
      auto end = common::checked_add(chunk.offset, n);
      // Example: with total_tokens 7, chunks of 4 tokens at offset 0 and 3 tokens at offset 4 both
      // fit; 3 tokens at offset 5 would end at 8 and are refused.
      if (!end || *end > total_tokens) {
        return std::unexpected(make_error("fetched payload chunk of {} tokens at offset {} runs past the {}-token prefix",
                                          n, chunk.offset, total_tokens));
      }
      // Each chunk's layer arrays are read as [heads][n][dim], as scatter expects; longer arrays
      // are accepted and their extra values ignored.
      auto need = common::checked_mul(heads * dim, n);
      if (!need || layer.keys.size() < *need || layer.values.size() < *need) {
        return std::unexpected(make_error("fetched payload layer {} holds fewer than {} heads × {} tokens × {} values",
                                          i, heads, n, dim));
      }
      // The key shape's axes also serve the value tensor.
      const KvAxes axes = axes_for_rank(g, key_shape->size());
      if (auto ok = scatter(layer.keys, heads, n, dim, chunk.offset, *key_shape, axes, keys); !ok) {
        return std::unexpected(ok.error());
      }
      if (auto ok = scatter(layer.values, heads, n, dim, chunk.offset, *value_shape, axes, values); !ok) {
        return std::unexpected(ok.error());
      }
    }
    // Unlike load_paged_kv, these tensors are Float32 whatever element type the inputs declare.
    auto key = Tensor::from_f32(std::move(keys), *key_shape);
    if (!key) return std::unexpected(from_ort(key.error()));
    out.emplace_back(names.past_key, std::move(*key));
    auto value = Tensor::from_f32(std::move(values), *value_shape);
    if (!value) return std::unexpected(from_ort(value.error()));
    out.emplace_back(names.past_value, std::move(*value));
  }
  return out;
}

Result<std::vector<std::uint32_t>> sequence_page_ids(const kv::PagedKvCache& cache, std::uint64_t sequence,
                                                     std::uint64_t tokens) {
  const auto* pages = cache.table().sequence_pages(sequence);
  if (pages == nullptr) return std::unexpected(make_error("sequence {} not found", sequence));
  const std::uint64_t page_size = cache.table().page_size();
  // Pages needed for tokens, rounded up and capped by the pages the sequence has. Example:
  // page_size 16 and 33 tokens want 3 pages; if the sequence lists only 2, both are returned.
  const std::uint64_t want = tokens / page_size + (tokens % page_size != 0 ? 1 : 0);
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(want, pages->size()));
  return std::vector<std::uint32_t>(pages->begin(), pages->begin() + static_cast<std::ptrdiff_t>(count));
}

Result<void> attach_prefix_pages(kv::PagedKvCache& cache, std::uint64_t sequence,
                                 std::span<const std::uint32_t> pages, std::uint64_t tokens) {
  auto& table = cache.table();
  const auto* list = table.sequence_pages(sequence);
  if (list == nullptr) return std::unexpected(EngineError("sequence not found"));
  // Only an empty sequence can take a prefix, so the given pages become its first pages.
  if (!list->empty()) return std::unexpected(EngineError("cannot attach prefix pages to a non-empty sequence"));
  // More tokens than the pages can hold would let later reads run off the page list.
  const std::uint64_t page_size = table.page_size();
  // Example: 3 pages of 16 tokens hold 48, so up to 48 tokens may be attached; 49 is refused
  // before any page is listed.
  if (auto room = common::checked_mul<std::uint64_t>(pages.size(), page_size); !room || *room < tokens) {
    return std::unexpected(make_error("cannot attach {} prefix tokens to {} pages of {} tokens", tokens, pages.size(),
                                      page_size));
  }
  // The list takes all the pages or none: its owner gives back the references of pages not listed.
  table.sequence_pages_mut(sequence)->reserve(pages.size());
  // Pages are listed in the given order, each id as it stands. The length is then set to tokens,
  // which may leave the last page partly filled.
  for (std::uint32_t id : pages) table.push_sequence_page(sequence, id);
  table.set_sequence_len(sequence, tokens);
  return {};
}

Result<std::vector<LayerKvF32>> collect_exported_kv(const KvIoMapping& mapping, const ort::KvPayload& exported) {
  // Exported tensors are looked up by the past input names, not the present ones; a name exported
  // twice keeps its last tensor.
  std::unordered_map<std::string_view, const Tensor*> index;
  for (const auto& [name, tensor] : exported) index[name] = &tensor;
  auto read = [&](const std::string& name, std::vector<float>& data, std::vector<std::int64_t>& shape) -> Result<void> {
    auto it = index.find(name);
    if (it == index.end()) return std::unexpected(make_error("exported KV missing '{}'", name));
    // Each tensor is widened into an owned f32 copy, so the result does not depend on exported
    // staying alive.
    auto values = it->second->widen_to_f32();
    if (!values) return std::unexpected(from_ort(values.error()));
    data = std::move(*values);
    shape.assign(it->second->shape().begin(), it->second->shape().end());
    return {};
  };
  std::vector<LayerKvF32> out(mapping.layers.size());
  for (std::size_t i = 0; i < mapping.layers.size(); ++i) {
    if (auto ok = read(mapping.layers[i].past_key, out[i].key, out[i].key_shape); !ok) return std::unexpected(ok.error());
    if (auto ok = read(mapping.layers[i].past_value, out[i].value, out[i].value_shape); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return out;
}

std::vector<LayerKvView> views_of(std::span<const LayerKvF32> layers) {
  std::vector<LayerKvView> out;
  out.reserve(layers.size());
  // The views borrow the vectors in layers and are usable only while layers is alive and
  // unchanged.
  for (const LayerKvF32& l : layers) out.push_back({l.key, l.key_shape, l.value, l.value_shape});
  return out;
}

Result<std::vector<LayerKvView>> view_held_kv(
    const KvIoMapping& mapping, const ort::KvMap& held) {
  auto view = [&](const std::string& name) -> Result<std::pair<std::span<const float>, std::span<const std::int64_t>>> {
    auto it = held.find(name);
    // A name bound to an empty tensor pointer counts as missing.
    if (it == held.end() || !it->second) return std::unexpected(make_error("exported KV missing '{}'", name));
    const Tensor& t = *it->second;
    // No conversion or copy is made, so only Float32 tensors in host memory can be viewed;
    // anything else is refused.
    if (t.element_type() != ort::TensorElementType::Float32 || !t.is_host_accessible()) {
      return std::unexpected(make_error("KV tensor '{}' is not Float32 in host memory", name));
    }
    std::span<const float> data;
    if (t.element_count() > 0) {
      auto ptr = t.data_ptr();
      if (!ptr) return std::unexpected(from_ort(ptr.error()));
      // The views borrow the held tensors' memory and shapes and are usable only while held keeps
      // those tensors.
      data = std::span<const float>(static_cast<const float*>(*ptr), t.element_count());
    }
    return std::pair{data, t.shape()};
  };
  std::vector<LayerKvView> out;
  out.reserve(mapping.layers.size());
  for (const KvLayerNames& names : mapping.layers) {
    auto key = view(names.past_key);
    if (!key) return std::unexpected(key.error());
    auto value = view(names.past_value);
    if (!value) return std::unexpected(value.error());
    out.push_back({key->first, key->second, value->first, value->second});
  }
  return out;
}

Result<void> write_exported_into_pages(std::span<const LayerKvF32> layers, const KvIoMapping& mapping,
                                       kv::PagedKvCache& cache, std::uint64_t sequence, std::uint64_t start,
                                       std::uint64_t end) {
  // The views last only for this call, which matches the lifetime of layers.
  return write_exported_into_pages(views_of(layers), mapping, cache, sequence, start, end);
}

Result<void> write_exported_into_pages(std::span<const LayerKvView> layers, const KvIoMapping& mapping,
                                       kv::PagedKvCache& cache, std::uint64_t sequence, std::uint64_t start,
                                       std::uint64_t end) {
  if (layers.size() != mapping.layer_dims.size()) {
    return std::unexpected(make_error("exported KV holds {} layers, but the model has {}", layers.size(),
                                      mapping.layer_dims.size()));
  }
  // An empty or reversed range writes nothing and succeeds.
  if (start >= end) return {};
  // The rows some layer cannot give stay out; those before go in, as token by token.
  LayerRuns runs = layer_runs(layers, mapping.layer_dims, start, end);
  if (runs.tokens > 0) {
    // Rows go to page positions start onwards, the same positions they occupy in the exported
    // tensors.
    if (auto ok = cache.write_token_rows(sequence, start, runs.tokens, runs.layers); !ok) {
      return std::unexpected(make_error("failed to write exported KV into sequence {}: {}", sequence,
                                        ok.error().to_string()));
    }
  }
  // The error comes back after the rows before it were written, and those rows stay in the pages.
  if (runs.error) return std::unexpected(std::move(*runs.error));
  return {};
}

Result<kv::KvPayload> gather_chunk_payload(std::span<const LayerKvF32> layers, const KvIoMapping& mapping,
                                            std::uint64_t start, std::uint64_t count) {
  return gather_chunk_payload(views_of(layers), mapping, start, count);
}

Result<kv::KvPayload> gather_chunk_payload(std::span<const LayerKvView> layers, const KvIoMapping& mapping,
                                            std::uint64_t start, std::uint64_t count) {
  // This check guarantees that layer_dims.front() below exists.
  if (mapping.layer_dims.empty()) return std::unexpected(EngineError("KV mapping has no layers"));
  const std::uint64_t heads = mapping.kv_heads;
  const std::uint64_t dim = mapping.head_dim;
  kv::KvPayload payload;
  payload.num_tokens = count;
  payload.num_layers = layers.size();
  payload.num_kv_heads = heads;
  payload.head_dim = dim;
  // A run's rows, [head][token][dim]: each head's tokens are one copy when rows are packed.
  const auto copy_rows = [&](const kv::RowRun& run, std::vector<float>& out) {
    // The output is [head][token][dim] for count tokens and is zero-filled first.
    out.assign(heads * count * dim, 0.0f);
    for (std::uint64_t h = 0; h < heads; ++h) {
      const float* from = run.data.data() + h * run.head_stride;
      float* to = out.data() + h * count * dim;
      // Example: for shape [1, 8, 10, 64] the token stride 64 equals head_dim, so each head's
      // tokens are one copy of count × 64 floats. With heads after tokens, [1, 10, 8, 64], the
      // token stride is 512, so the rows are copied one by one.
      if (run.token_stride == dim) {
        std::copy_n(from, count * dim, to);
        continue;
      }
      for (std::uint64_t t = 0; t < count; ++t) std::copy_n(from + t * run.token_stride, dim, to + t * dim);
    }
  };
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // A layer without its own geometry borrows layer 0's axes; heads and head size are always the
    // mapping-wide ones.
    const KvGeometry& g = i < mapping.layer_dims.size() ? mapping.layer_dims[i] : mapping.layer_dims.front();
    auto run_of = [&](std::span<const float> data, std::span<const std::int64_t> shape) {
      return token_run(data, shape, KvGeometry{heads, dim, axes_for_rank(g, shape.size())}, start, start + count);
    };
    TokenRun key = run_of(layers[i].key, layers[i].key_shape);
    TokenRun value = run_of(layers[i].value, layers[i].value_shape);
    // The first token either cannot give, the key's reason first, as reading token by token finds it.
    if (key.tokens < count || value.tokens < count) {
      // Any shortfall fails the whole payload. A short run always carries an error, so the
      // dereference has one to take.
      return std::unexpected(std::move(key.tokens <= value.tokens ? *key.error : *value.error));
    }
    kv::KvPayloadLayer out;
    copy_rows(key.rows, out.keys);
    copy_rows(value.rows, out.values);
    payload.layers.push_back(std::move(out));
  }
  return payload;
}

}  // namespace corvane::engine::kv_bridge

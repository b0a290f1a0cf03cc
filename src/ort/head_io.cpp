/*
 * Shared helpers for draft-head graphs. They match I/O names to roles, pair past KV inputs with
 * present KV outputs, summarize the KV layout, and build the all-ones mask and position-id
 * tensors. They also bind past KV (carried or empty), run with every output bound to CPU memory,
 * and take the final row of an output. The head code calls them in this order on each run: binding
 * mask and positions, then past KV, then run_to_host, then last_row on the outputs it needs.
 */
#include "ort/head_io.h"

#include <memory>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/utf8.h"
#include "ort/decode_internal.h"

namespace corvane::ort::heads {

// The name is lowercased but `expected` is not, so roles must be given in lowercase. A match is
// exact or a suffix after a '.': "model.Inputs_Embeds" matches "inputs_embeds", but
// "my_inputs_embeds" does not.
bool io_name_matches(std::string_view name, std::string_view expected) {
  const std::string lower = common::ascii_lowercase(name);
  if (lower == expected) return true;
  return lower.size() > expected.size() && std::string_view(lower).ends_with(expected) &&
         lower[lower.size() - expected.size() - 1] == '.';
}

const SessionIoInfo* find_role(std::span<const SessionIoInfo> list, std::string_view role) {
  // The first match in list order wins, so a second tensor that also matches the role is never
  // returned.
  for (const auto& info : list) {
    if (io_name_matches(info.name, role)) return &info;
  }
  return nullptr;
}

std::optional<std::string> kv_pairing_key(std::string_view name) { return kv_layer_key(name); }

Result<std::vector<KvLayerIo>> discover_kv(std::span<const SessionIoInfo> inputs,
                                           std::span<const SessionIoInfo> outputs, std::string_view kind) {
  std::vector<KvLayerIo> layers;
  for (const auto& output : outputs) {
    const std::string lower = common::ascii_lowercase(output.name);
    // Only outputs whose lowercased name contains "present" and also "key" or "value" are
    // considered.
    if (lower.find("present") == std::string::npos) continue;
    if (lower.find("key") == std::string::npos && lower.find("value") == std::string::npos) continue;
    const auto key = kv_pairing_key(output.name);
    if (!key) continue;
    const SessionIoInfo* past = nullptr;
    for (const auto& input : inputs) {
      // Each present output is paired with the first input that has the same pairing key; an
      // output with no such input is skipped without error.
      if (kv_pairing_key(input.name) == key) {
        past = &input;
        break;
      }
    }
    if (past == nullptr) continue;
    if (past->element_type != TensorElementType::Float32 && past->element_type != TensorElementType::Float16) {
      return std::unexpected(OrtError::invalid_argument(
          fmt::format("{} KV input '{}' must be Float32 or Float16, got {}", kind, past->name, past->element_type)));
    }
    // Past KV inputs must have rank at least 3, since summarize_kv reads dims[1] and the last
    // dimension.
    if (past->dims.size() < 3) {
      return std::unexpected(OrtError::invalid_argument(
          fmt::format("{} KV input '{}' has unsupported shape {}", kind, past->name, format_shape(past->dims))));
    }
    layers.push_back(KvLayerIo{past->name, output.name, *past, past->dims.size() - 2});
  }
  return layers;
}

KvSummary summarize_kv(std::span<const KvLayerIo> layers) {
  KvSummary summary;
  if (layers.empty()) return summary;
  const auto& dims = layers.front().past_info.dims;
  // Only the first layer's shape is used. Symbolic dimensions (negative) are raised to 1, so a
  // head count or head size not fixed in the graph is reported as 1.
  summary.kv_heads = static_cast<std::uint64_t>(std::max<std::int64_t>(dims[1], 1));
  summary.head_dim = static_cast<std::uint64_t>(std::max<std::int64_t>(dims.back(), 1));
  summary.kv_element_type = layers.front().past_info.element_type;
  for (const auto& layer : layers) {
    const auto key = kv_pairing_key(layer.present_name);
    // Only pairs whose key ends in "key" are counted, so a key/value pair adds one layer, not two.
    if (key && key->ends_with("key")) ++summary.num_layers;
  }
  return summary;
}

namespace {

Result<std::int64_t> to_dim(std::uint64_t value) {
  auto dim = common::checked_cast<std::int64_t>(value);
  if (!dim) return std::unexpected(OrtError::invalid_argument(fmt::format("tensor dimension {} exceeds i64", value)));
  return *dim;
}

}  // namespace

Result<Tensor> attention_mask_ones(std::uint64_t batch, std::uint64_t total) {
  auto b = to_dim(batch);
  if (!b) return std::unexpected(b.error());
  auto t = to_dim(total);
  if (!t) return std::unexpected(t.error());
  auto count = common::checked_mul(batch, total);
  if (!count) return std::unexpected(OrtError::invalid_argument("attention mask size overflow"));
  // The mask has batch rows of `total` ones. For example, batch 1 and total 13 give 13 ones shaped
  // {1, 13}.
  return Tensor::from_i64(std::vector<std::int64_t>(static_cast<std::size_t>(*count), 1), {*b, *t});
}

Result<Tensor> position_range(std::uint64_t batch, std::uint64_t positions, std::int64_t start) {
  auto b = to_dim(batch);
  if (!b) return std::unexpected(b.error());
  auto s = to_dim(positions);
  if (!s) return std::unexpected(s.error());
  // The last id, start + s - 1, is checked for overflow before any id is built.
  if (*s > 0 && !common::checked_add<std::int64_t>(start, *s - 1)) {
    return std::unexpected(OrtError::invalid_argument("position id exceeds i64 range"));
  }
  auto count = common::checked_mul(batch, positions);
  if (!count) return std::unexpected(OrtError::invalid_argument("position ids size overflow"));
  std::vector<std::int64_t> ids;
  ids.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t row = 0; row < batch; ++row) {
    // Each batch row repeats the same range. For example, batch 2, 3 positions and start 10 give
    // 10, 11, 12, 10, 11, 12.
    for (std::int64_t i = 0; i < *s; ++i) ids.push_back(start + i);
  }
  return Tensor::from_i64(std::move(ids), {*b, *s});
}

Result<void> bind_mask_and_positions(IoBinding& binding, const std::optional<std::string>& mask_name,
                                     const std::optional<std::string>& positions_name, std::uint64_t batch,
                                     std::uint64_t mask_len, std::uint64_t positions, std::int64_t start,
                                     MaskAndPositions& held) {
  if (mask_name) {
    auto built = attention_mask_ones(batch, mask_len);
    if (!built) return std::unexpected(built.error());
    // Each tensor is stored in `held` before it is bound, so it outlives this call for as long as
    // the caller keeps `held`.
    held.mask.emplace(std::move(*built));
    if (auto r = binding.bind_input(*mask_name, *held.mask); !r) return std::unexpected(r.error());
  }
  if (positions_name) {
    auto built = position_range(batch, positions, start);
    if (!built) return std::unexpected(built.error());
    held.position_ids.emplace(std::move(*built));
    if (auto r = binding.bind_input(*positions_name, *held.position_ids); !r) return std::unexpected(r.error());
  }
  return {};
}

Result<void> bind_past_kv(std::span<const KvLayerIo> layers, IoBinding& binding, const KvMap& kv, bool stateless,
                          std::string_view kind) {
  for (const auto& layer : layers) {
    if (!stateless) {
      // A carried tensor is used only when its entry exists and is non-null; otherwise the layer
      // falls through to an empty past tensor.
      if (auto it = kv.find(layer.past_name); it != kv.end() && it->second) {
        if (auto r = binding.bind_input(layer.past_name, *it->second); !r) return r;
        continue;
      }
    }
    // ONNX Runtime owns the memory and the binding keeps its own reference to the value.
    auto empty = detail::empty_past_tensor(layer, kind);
    if (!empty) return std::unexpected(empty.error());
    if (auto r = binding.bind_input(layer.past_name, *empty); !r) return r;
  }
  return {};
}

Result<std::vector<Tensor>> run_to_host(const Session& session, IoBinding& binding) {
  auto cpu = MemoryInfo::cpu();
  if (!cpu) return std::unexpected(cpu.error());
  // Every session output is bound to CPU memory, so the returned tensors can be read on the host.
  for (const auto& name : session.output_names()) {
    if (auto r = binding.bind_output_to_device(name, *cpu); !r) return std::unexpected(r.error());
  }
  if (auto r = session.run_with_binding(binding); !r) return std::unexpected(r.error());
  return binding.output_tensors();
}

Result<std::vector<float>> last_row(const Tensor& tensor, std::uint64_t width, bool widen, std::string_view what) {
  auto values = widen ? tensor.widen_to_f32() : tensor.to_f32_vec();
  if (!values) return std::unexpected(values.error());
  const std::uint64_t length = values->size();
  // The data must hold at least one whole row of a nonzero width.
  if (width == 0 || length < width || length % width != 0) {
    return std::unexpected(OrtError::invalid_argument(
        fmt::format("{} output length {} is not a positive multiple of width {}", what, length, width)));
  }
  // Only the final `width` values are kept. For example, 3 positions with vocab 32000 give 96000
  // values, and the last 32000 are returned.
  values->erase(values->begin(), values->end() - static_cast<std::ptrdiff_t>(width));
  return std::move(*values);
}

}  // namespace corvane::ort::heads

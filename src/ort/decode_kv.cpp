// Rewind, export and import of a decode session's KV state.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "ort/decode_internal.h"
#include "ort/decode_session.h"

namespace corvane::ort {
namespace {

OrtError invalid(std::string message) { return OrtError::invalid_argument(std::move(message)); }

// A host copy of a whole KV tensor, sharing nothing with it.
Result<Tensor> clone_kv(const Tensor& tensor) {
  std::vector<std::int64_t> shape(tensor.shape().begin(), tensor.shape().end());
  switch (tensor.element_type()) {
    case TensorElementType::Float32: {
      auto data = tensor.to_f32_vec();
      if (!data) return std::unexpected(data.error());
      return Tensor::from_f32(std::move(*data), std::move(shape));
    }
    case TensorElementType::Float16: {
      auto data = tensor.to_f16_bits();
      if (!data) return std::unexpected(data.error());
      return Tensor::from_f16_bits(std::move(*data), std::move(shape));
    }
    case TensorElementType::BFloat16: {
      auto data = tensor.to_bf16_bits();
      if (!data) return std::unexpected(data.error());
      return Tensor::from_bf16_bits(std::move(*data), std::move(shape));
    }
    default: break;
  }
  return std::unexpected(invalid(fmt::format("cannot export/clone KV tensor with dtype {}", tensor.element_type())));
}

// Whether compact_in_place can take `tensor`: a host tensor of a KV element type.
bool compactable(const Tensor& tensor) {
  const auto type = tensor.element_type();
  return tensor.is_host_accessible() && (type == TensorElementType::Float32 ||
                                         type == TensorElementType::Float16 || type == TensorElementType::BFloat16);
}

// Moves the first `keep` positions along `axis` of every outer row of a compactable tensor to the
// front of its memory, rows back to back, so that its first elements are the shortened tensor.
Result<void> compact_in_place(const Tensor& tensor, std::size_t axis, std::uint64_t keep) {
  const auto shape = tensor.shape();
  // Shapes of live tensors have non-negative dims whose product fits (checked when they were made).
  std::uint64_t outer = 1;
  std::uint64_t inner = tensor.element_type().byte_size();
  for (std::size_t i = 0; i < axis; ++i) outer *= static_cast<std::uint64_t>(shape[i]);
  for (std::size_t i = axis + 1; i < shape.size(); ++i) inner *= static_cast<std::uint64_t>(shape[i]);
  const auto length = static_cast<std::uint64_t>(shape[axis]);
  if (outer == 0 || inner == 0 || keep == 0) return {};
  auto data = tensor.data_ptr();
  if (!data) return std::unexpected(data.error());
  auto* bytes = static_cast<std::byte*>(*data);
  // Row o moves down from o * length to o * keep: never onto a later row's kept part.
  for (std::uint64_t o = 1; o < outer; ++o) {
    std::memmove(bytes + o * keep * inner, bytes + o * length * inner, keep * inner);
  }
  return {};
}

}  // namespace

Result<void> DecodeSession::rewind(std::uint64_t length) {
  if (length > past_len_) {
    return std::unexpected(invalid(fmt::format("cannot rewind from {} to larger length {}", past_len_, length)));
  }
  if (length == past_len_) return {};

  if (mode_ == DecodeKvMode::ZeroCopyRebind) {
    if (length == 0) {
      kv_.clear();
    } else {
      // Every tensor is checked before anything changes, so a refused rewind changes nothing.
      for (const auto& layer : layers_) {
        auto it = kv_.find(layer.past_name);
        if (it == kv_.end() || !it->second) {
          return std::unexpected(invalid(fmt::format("missing KV tensor '{}'", layer.past_name)));
        }
        const auto shape = it->second->shape();
        const std::size_t axis = layer.seq_axis;
        if (axis >= shape.size() || shape[axis] < 0 || static_cast<std::uint64_t>(shape[axis]) < length) {
          return std::unexpected(invalid(fmt::format("KV tensor '{}' of shape {} holds fewer than {} positions",
                                                     layer.past_name, format_shape(shape), length)));
        }
      }
      KvMap shortened;
      std::vector<const KvLayerIo*> in_place;
      for (const auto& layer : layers_) {
        const std::shared_ptr<Tensor>& held = kv_.at(layer.past_name);
        std::vector<std::int64_t> shape(held->shape().begin(), held->shape().end());
        const std::size_t axis = layer.seq_axis;
        shape[axis] = static_cast<std::int64_t>(length);
        const bool leading_rows =
            std::all_of(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(axis), [](auto d) { return d == 1; });
        // With nothing but unit dims before the sequence axis, the kept positions come first in
        // memory: a view of the held tensor (in its own memory, host or device) does. Otherwise a
        // host tensor nothing else holds has its kept rows moved to the front in place, which
        // costs what is kept but touches no new memory (a fresh copy's first touch cost far more
        // than the copy, and a rewind after every speculative round made it add up).
        if (!leading_rows && !capture_ && held.use_count() == 1 && compactable(*held)) {
          in_place.push_back(&layer);
          continue;
        }
        auto tensor = leading_rows
                          ? Tensor::alias_prefix(std::shared_ptr<const Tensor>(held), std::move(shape))
                          : detail::copy_along_axis(*held, axis, length, std::move(shape), "rewind");
        if (!tensor) return std::unexpected(tensor.error());
        shortened.insert_or_assign(layer.past_name, std::make_shared<Tensor>(std::move(*tensor)));
      }
      // Moving rows cannot be undone, so it comes after every copy (which can fail) is made.
      for (const KvLayerIo* layer : in_place) {
        const std::shared_ptr<Tensor>& held = kv_.at(layer->past_name);
        std::vector<std::int64_t> shape(held->shape().begin(), held->shape().end());
        shape[layer->seq_axis] = static_cast<std::int64_t>(length);
        if (auto moved = compact_in_place(*held, layer->seq_axis, length); !moved) {
          return std::unexpected(moved.error());
        }
        auto tensor = Tensor::alias_prefix(std::shared_ptr<const Tensor>(held), std::move(shape));
        if (!tensor) return std::unexpected(tensor.error());
        shortened.insert_or_assign(layer->past_name, std::make_shared<Tensor>(std::move(*tensor)));
      }
      kv_ = std::move(shortened);
    }
  }
  past_len_ = length;

  if (captured_) reset_captured_graph();
  if (length > 0 && capture_ && capture_->filled != 0) {
    CaptureState& state = *capture_;
    auto cleared = state.inputs_on_device
                       ? state.attention_mask.fill_i64_range_device(0, state.filled, 0,
                                                                     static_cast<std::int32_t>(state.device))
                       : state.attention_mask.fill_i64_range(0, state.filled, 0);
    if (!cleared) return std::unexpected(cleared.error());
    state.filled = 0;
  }
  return {};
}

Result<KvPayload> DecodeSession::export_kv() const {
  if (mode_ == DecodeKvMode::SharedBuffer) {
    return std::unexpected(invalid("export_kv is only supported in ZeroCopyRebind mode"));
  }
  KvPayload payload;
  payload.reserve(layers_.size());
  for (const auto& layer : layers_) {
    auto it = kv_.find(layer.past_name);
    if (it == kv_.end() || !it->second) {
      return std::unexpected(invalid(fmt::format(
          "cannot export KV: missing tensor '{}' (run a prefill/decode step first)", layer.past_name)));
    }
    auto copy = clone_kv(*it->second);
    if (!copy) return std::unexpected(copy.error());
    payload.emplace_back(layer.past_name, std::move(*copy));
  }
  return payload;
}

Result<void> DecodeSession::import_kv(std::uint64_t length, KvPayload payload) {
  if (mode_ == DecodeKvMode::SharedBuffer) {
    return std::unexpected(invalid("import_kv is only supported in ZeroCopyRebind mode"));
  }
  // Later pairs of the same name win.
  std::unordered_map<std::string, std::shared_ptr<Tensor>> by_name;
  for (auto& [name, tensor] : payload) by_name.insert_or_assign(name, std::make_shared<Tensor>(std::move(tensor)));

  KvMap imported;
  for (const auto& layer : layers_) {
    auto it = by_name.find(layer.past_name);
    if (it == by_name.end()) {
      return std::unexpected(invalid(fmt::format("import_kv missing KV tensor '{}'", layer.past_name)));
    }
    const Tensor& tensor = *it->second;
    if (tensor.element_type() != layer.past_info.element_type) {
      return std::unexpected(invalid(fmt::format("import_kv dtype mismatch for '{}': got {}, expected {}",
                                                 layer.past_name, tensor.element_type(),
                                                 layer.past_info.element_type)));
    }
    const auto shape = tensor.shape();
    const std::int64_t seq = layer.seq_axis < shape.size() ? shape[layer.seq_axis] : -1;
    if (seq < 0 || static_cast<std::uint64_t>(seq) != length) {
      return std::unexpected(invalid(fmt::format("import_kv length mismatch for '{}': seq axis {} = {}, expected {}",
                                                 layer.past_name, layer.seq_axis, seq, length)));
    }
    imported.insert_or_assign(layer.past_name, it->second);
  }
  kv_ = std::move(imported);
  past_len_ = length;
  return {};
}

}  // namespace corvane::ort

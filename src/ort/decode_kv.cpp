// Rewind, export and import of a decode session's KV state.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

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

// Whether a rewind may move the rows of `tensor` in place: a host tensor of a KV element type.
bool compactable(const Tensor& tensor) {
  const auto type = tensor.element_type();
  return tensor.is_host_accessible() && (type == TensorElementType::Float32 ||
                                         type == TensorElementType::Float16 || type == TensorElementType::BFloat16);
}

// The rows of a compactable tensor that a rewind moves to the front of its memory: the first
// `keep` positions along the sequence axis of every outer row.
struct InPlaceCut {
  std::byte* bytes = nullptr;
  std::uint64_t outer = 0;
  std::uint64_t length = 0;
  std::uint64_t keep = 0;
  std::uint64_t row_bytes = 0;  // bytes of one position: every axis after the sequence axis
};

InPlaceCut in_place_cut(const Tensor& tensor, std::size_t axis, std::uint64_t keep, void* data) {
  const auto shape = tensor.shape();
  // Shapes of live tensors have non-negative dims whose product fits (checked when they were made).
  InPlaceCut cut{static_cast<std::byte*>(data), 1, static_cast<std::uint64_t>(shape[axis]), keep,
                 tensor.element_type().byte_size()};
  for (std::size_t i = 0; i < axis; ++i) cut.outer *= static_cast<std::uint64_t>(shape[i]);
  for (std::size_t i = axis + 1; i < shape.size(); ++i) cut.row_bytes *= static_cast<std::uint64_t>(shape[i]);
  return cut;
}

// Cannot fail: the rows of outer index o move down from o * length to o * keep, never onto a
// later row's kept part.
void move_rows(const InPlaceCut& cut) noexcept {
  if (cut.outer == 0 || cut.row_bytes == 0 || cut.keep == 0) return;
  const std::uint64_t kept = cut.keep * cut.row_bytes;
  for (std::uint64_t o = 1; o < cut.outer; ++o) {
    std::memmove(cut.bytes + o * kept, cut.bytes + o * cut.length * cut.row_bytes, kept);
  }
}

thread_local std::uint64_t rewind_fault_countdown = 0;

// Whether the fallible step about to run is the one a test asked to fail.
bool injected_fault() {
  return rewind_fault_countdown != 0 && --rewind_fault_countdown == 0;
}

// Builds a value that allocates; the injected failure is the allocator's.
template <typename Make>
auto allocating(Make&& make) {
  if (injected_fault()) throw std::bad_alloc();
  return make();
}

}  // namespace

void detail::fail_rewind_step(std::uint64_t n) { rewind_fault_countdown = n; }
bool detail::rewind_fault_pending() { return rewind_fault_countdown != 0; }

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
      // Every step that can fail (reading a data pointer, building a view, allocating) runs for
      // every layer before any rows move: moved rows cannot be put back, and a rewind that stopped
      // halfway would leave the held tensors read as the wrong positions by the next step.
      const auto fallible = [](auto&& step) -> decltype(step()) {
        if (injected_fault()) return std::unexpected(invalid("injected rewind failure"));
        return step();
      };
      KvMap shortened;
      std::vector<InPlaceCut> cuts;
      allocating([&] { cuts.reserve(layers_.size()); });
      for (const auto& layer : layers_) {
        const std::shared_ptr<Tensor>& held = kv_.at(layer.past_name);
        std::vector<std::int64_t> shape = allocating([&] {
          return std::vector<std::int64_t>(held->shape().begin(), held->shape().end());
        });
        const std::size_t axis = layer.seq_axis;
        shape[axis] = static_cast<std::int64_t>(length);
        const bool leading_rows =
            std::all_of(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(axis), [](auto d) { return d == 1; });
        // With nothing but unit dims before the sequence axis, the kept positions come first in
        // memory: a view of the held tensor (in its own memory, host or device) does. Otherwise a
        // host tensor nothing else holds has its kept rows moved to the front in place, which
        // costs what is kept but touches no new memory (a fresh copy's first touch cost far more
        // than the copy, and a rewind after every speculative round made it add up); the view of
        // its front is made now, the rows move once nothing can fail any more.
        const bool in_place = !leading_rows && !capture_ && held.use_count() == 1 && compactable(*held);
        std::optional<InPlaceCut> cut;
        if (in_place) {
          auto data = fallible([&] { return held->data_ptr(); });
          if (!data) return std::unexpected(data.error());
          cut = in_place_cut(*held, axis, length, *data);
        }
        auto tensor = fallible([&] {
          return leading_rows || in_place
                     ? Tensor::alias_prefix(std::shared_ptr<const Tensor>(held), std::move(shape))
                     : detail::copy_along_axis(*held, axis, length, std::move(shape), "rewind");
        });
        if (!tensor) return std::unexpected(tensor.error());
        auto shared = allocating([&] { return std::make_shared<Tensor>(std::move(*tensor)); });
        allocating([&] { shortened.insert_or_assign(layer.past_name, std::move(shared)); });
        if (cut) cuts.push_back(*cut);  // reserved above: cannot fail
      }
      for (const InPlaceCut& cut : cuts) move_rows(cut);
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

#include "ort/mtp.h"

#include <fmt/format.h>

namespace corvane::ort::mtp {

Result<const SessionIoInfo*> find_state_output(std::span<const SessionIoInfo> outputs, std::string_view name) {
  for (const auto& output : outputs) {
    if (output.name == name) return &output;
  }
  return std::unexpected(
      OrtError::invalid_argument(fmt::format("MTP recurrent state output '{}' was not found", name)));
}

Result<void> bind_empty_kv_inputs(std::span<const KvLayerIo> layers, IoBinding& binding, const KvMap& kv,
                                  bool stateless) {
  for (const auto& layer : layers) {
    if (!stateless && !kv.empty()) {
      if (auto it = kv.find(layer.past_name); it != kv.end() && it->second) {
        // Bound in place: the binding keeps its own reference to the value.
        std::shared_ptr<Tensor> held = it->second;
        if (auto r = binding.bind_input(layer.past_name, *held); !r) return r;
        continue;
      }
    }
    std::vector<std::int64_t> shape = layer.past_info.dims;
    const std::size_t rank = shape.size();
    for (std::size_t i = 0; i < rank; ++i) {
      if (i == 0) {
        shape[i] = 1;
      } else if (i + 2 == rank) {
        shape[i] = 0;
      } else if (shape[i] <= 0) {
        return std::unexpected(OrtError::invalid_argument(
            fmt::format("cannot infer static dimension {} for empty MTP KV input '{}'", i, layer.past_name)));
      }
    }
    // The memory belongs to ONNX Runtime and the binding holds its own reference, so the
    // tensor can go as soon as it is bound.
    auto empty = Tensor::allocate_cpu(std::move(shape), layer.past_info.element_type);
    if (!empty) return std::unexpected(empty.error());
    if (auto r = binding.bind_input(layer.past_name, *empty); !r) return r;
  }
  return {};
}

OrtError hidden_state_length_overflow() { return OrtError::invalid_argument("MTP hidden state length overflow"); }

}  // namespace corvane::ort::mtp

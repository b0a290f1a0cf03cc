#include "ort/mtp.h"

#include <fmt/format.h>

#include "ort/decode_internal.h"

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
    // The memory belongs to ONNX Runtime and the binding holds its own reference, so the
    // tensor can go as soon as it is bound.
    auto empty = detail::empty_past_tensor(layer, "MTP KV");
    if (!empty) return std::unexpected(empty.error());
    if (auto r = binding.bind_input(layer.past_name, *empty); !r) return r;
  }
  return {};
}

OrtError hidden_state_length_overflow() { return OrtError::invalid_argument("MTP hidden state length overflow"); }

}  // namespace corvane::ort::mtp

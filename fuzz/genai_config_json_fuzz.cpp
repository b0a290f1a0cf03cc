// Arbitrary bytes as "genai_config.json": read into its records, then the decoder's I/O and the
// inference metadata synthesized from them, with and without a decoder graph to pair the KV
// templates with. Every step returns a value or an error; none may crash, overflow, leak or
// allocate out of proportion to the input (long templates times many layers included).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "genai_config/genai_config.h"

namespace {

using corvane::genai_config::GraphPort;
using corvane::genai_config::GraphPorts;

// A two-layer decoder with the default KV names, as a real package's graph has them.
GraphPorts two_layer_graph() {
  GraphPorts g;
  g.inputs.push_back({"input_ids", "int64", {std::nullopt, std::nullopt}});
  g.inputs.push_back({"attention_mask", "int64", {std::nullopt, std::nullopt}});
  g.outputs.push_back({"logits", "float32", {std::nullopt, std::nullopt, 32}});
  for (int layer = 0; layer < 2; ++layer) {
    for (const char* kind : {"key", "value"}) {
      const std::vector<std::optional<std::int64_t>> kv = {std::nullopt, 2, std::nullopt, 16};
      g.inputs.push_back({"past_key_values." + std::to_string(layer) + "." + kind, "float16", kv});
      g.outputs.push_back({"present." + std::to_string(layer) + "." + kind, "float16", kv});
    }
  }
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace genai = corvane::genai_config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = genai::GenAiConfig::from_json_str(text);
  if (!config) {
    (void)config.error().to_string();
    return 0;
  }
  static const GraphPorts graph = two_layer_graph();
  static const GraphPorts no_ports;
  for (const GraphPorts* ports : {&graph, &no_ports}) {
    for (const std::optional<std::string>& kv_dtype : {std::optional<std::string>("float16"),
                                                       std::optional<std::string>()}) {
      if (auto metadata = genai::synthesize_inference_metadata(*config, kv_dtype, *ports); !metadata) {
        (void)metadata.error().to_string();
      }
    }
  }
  if (auto io = genai::decoder_io(*config, true, nullptr); !io) (void)io.error().to_string();
  return 0;
}

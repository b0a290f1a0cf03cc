#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/connector/connector_bridge.h"
#include "engine/engine_config.h"
#include "engine/engine_error.h"
#include "genai_config/genai_config.h"
#include "onnx/loader/load_error.h"
#include "onnx/loader/loader.h"
#include "ort/session.h"

namespace corvane::engine {

// One decoder input or output as the genai_config conversion sees it.
using GraphPort = genai_config::GraphPort;

// One port per I/O description, in the same order.
std::vector<GraphPort> graph_ports(std::span<const ort::SessionIoInfo> infos);

// The lower-case element type name a GraphPort carries.
std::string_view graph_port_type_name(ort::TensorElementType type);

// A raw weight file: little-endian IEEE 754 32-bit floats, nothing else. A file of more than
// `max_bytes` (what the caller's matrix can hold) is refused unread.
std::expected<std::vector<float>, EngineError> read_f32_weights(const std::filesystem::path& path,
                                                                std::uint64_t max_bytes);

// The bytes of a rows × cols f32 matrix, saturating: the most a weight file for it may hold.
std::uint64_t f32_matrix_bytes(std::uint64_t rows, std::uint64_t cols);

// An ONNX model file (binary, or text format converted) loaded into the graph IR, with the
// file's folder (else the current directory) as the base of its external data.
std::expected<onnx::loader::LoadedModel, onnx::loader::LoadError> load_onnx_model_file(
    const std::filesystem::path& path);

// The key namespace of the KV connector's store: the configured one, else the model
// directory's last component (lossily UTF-8), else "corvane-model".
std::string connector_namespace(const std::optional<std::string>& configured,
                                const std::filesystem::path& model_dir);

// The engine's connector bridge. Without a configured store: an inactive bridge over the no-op
// connector. Otherwise an active bridge over the given store or a new local tiered store, keyed by the namespace of
// connector_namespace and the decoder's KV layer count (`kv_layers`: the number of present key
// outputs the KV pairing found; absent or 0 counts as 1).
std::expected<ConnectorBridge, EngineError> build_kv_connector(const KvConnectorSettings& settings,
                                                               const std::filesystem::path& model_dir,
                                                               std::optional<std::uint64_t> kv_layers);

namespace speculative {

// A dense vocab x hidden matrix of 32-bit floats, row-major.
struct EmbedderMatrix {
  std::vector<float> data;
  std::uint64_t vocab = 0;
  std::uint64_t hidden = 0;
};

// Takes the weights over as a vocab x hidden matrix; any other length is an error.
std::expected<EmbedderMatrix, EngineError> embedder_matrix(std::vector<float> weights, std::uint64_t vocab,
                                                           std::uint64_t hidden);

}  // namespace speculative
}  // namespace corvane::engine

/*
 * Turns model and session metadata into what loading needs. Session input/output info becomes
 * typed graph ports. Raw files become little-endian f32 weights with size checks, and their
 * exceptions become errors. ONNX model bytes are loaded along with the file's parent directory. A
 * connector namespace is derived from the model directory. Connector settings become a
 * ConnectorBridge. Embedder weights are checked against vocab × hidden before being wrapped. None
 * of these functions shares state, so they can be called in any order.
 */
#include "engine/load_helpers.h"

#include <algorithm>
#include <bit>
#include <string_view>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/file.h"
#include "common/utf8.h"
#include "engine/model_files.h"

namespace corvane::engine {

// Maps an element type to the dtype name that graph ports report.
std::string_view graph_port_type_name(ort::TensorElementType type) {
  using T = ort::TensorElementType;
  switch (type) {
    case T::Float32: return "float32";
    case T::Float16: return "float16";
    case T::BFloat16: return "bfloat16";
    case T::Float8E4M3: return "float8_e4m3fn";
    case T::Float8E5M2: return "float8_e5m2";
    case T::Int8: return "int8";
    case T::Int16: return "int16";
    case T::Int32: return "int32";
    case T::Int64: return "int64";
    case T::Uint8: return "uint8";
    case T::Uint16: return "uint16";
    case T::Uint32: return "uint32";
    case T::Uint64: return "uint64";
    case T::Bool: return "bool";
  }
  // Reached only for a value outside the listed enumerators, which gets an empty name.
  return "";
}

std::vector<GraphPort> graph_ports(std::span<const ort::SessionIoInfo> infos) {
  std::vector<GraphPort> ports;
  ports.reserve(infos.size());
  for (const auto& info : infos) {
    GraphPort port{info.name, std::string(graph_port_type_name(info.element_type)), {}};
    port.shape.reserve(info.dims.size());
    for (const std::int64_t dim : info.dims) {
      // A negative dimension marks a size the session does not fix, so it is stored as an empty
      // optional rather than a number.
      port.shape.push_back(dim >= 0 ? std::optional<std::int64_t>(dim) : std::nullopt);
    }
    ports.push_back(std::move(port));
  }
  return ports;
}

// Gives the byte size of a rows × cols f32 matrix. For example, 3 × 4 gives 48. On overflow it
// saturates to UINT64_MAX, so a later limit check fails instead of passing on a wrapped-around
// small value.
std::uint64_t f32_matrix_bytes(std::uint64_t rows, std::uint64_t cols) {
  const auto count = common::checked_mul<std::uint64_t>(rows, cols);
  if (!count) return UINT64_MAX;
  return common::checked_mul<std::uint64_t>(*count, sizeof(float)).value_or(UINT64_MAX);
}

namespace {

// Decodes each 4-byte group least-significant byte first, whatever the host byte order. For
// example, bytes 00 00 80 3F become bits 0x3F800000, which is 1.0f.
std::expected<std::vector<float>, EngineError> read_f32_weights_unguarded(const std::filesystem::path& path,
                                                                          std::uint64_t max_bytes) {
  const std::string shown = common::display_path(path);
  auto bytes = common::read_regular_file(path, max_bytes);
  if (!bytes) {
    return std::unexpected(EngineError(fmt::format("Failed to read f32 weights from '{}'", shown), bytes.error()));
  }
  // A trailing partial float is rejected, not truncated. For example, a 10-byte file fails.
  if (bytes->size() % 4 != 0) {
    return std::unexpected(common::make_error(
        "f32 weight file '{}' has byte length {}, which is not divisible by 4", shown, bytes->size()));
  }
  std::vector<float> weights(bytes->size() / 4);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    std::uint32_t bits = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[i * 4 + b])) << (8 * b);
    }
    weights[i] = std::bit_cast<float>(bits);
  }
  return weights;
}

}  // namespace

std::expected<std::vector<float>, EngineError> read_f32_weights(const std::filesystem::path& path,
                                                                std::uint64_t max_bytes) {
  using Result = std::expected<std::vector<float>, EngineError>;
  // Exceptions thrown while reading or decoding come back as an EngineError naming the path. The
  // noexcept handler gives the fixed out-of-memory error.
  return common::catch_exceptions([&] { return read_f32_weights_unguarded(path, max_bytes); },
                                  [&](std::string_view what) -> Result {
                                    return std::unexpected(EngineError(fmt::format(
                                        "Failed to read f32 weights from '{}': {}", common::display_path(path), what)));
                                  },
                                  []() noexcept -> Result { return std::unexpected(EngineError(std::string(common::kOutOfMemory))); });
}

std::expected<onnx::loader::LoadedModel, onnx::loader::LoadError> load_onnx_model_file(
    const std::filesystem::path& path) {
  auto bytes = model_files::read_model_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  return onnx::loader::load_model(std::span<const std::uint8_t>(data, bytes->size()),
                                  path.parent_path());
}

std::string connector_namespace(const std::optional<std::string>& configured,
                                const std::filesystem::path& model_dir) {
  // A configured name is used as given, with no trimming or checks.
  if (configured) return *configured;
  // The last normal component: trailing separators and "." are ignored, and a path that ends
  // in ".." or is only a root has none.
  const std::string_view native(model_dir.native());
  std::string_view last;
  std::size_t pos = 0;
  // Only '/' separates components. The `<=` bound lets the text after the last slash be examined.
  // For example, "/models/llama/" yields the parts "", "models", "llama", "", so last is "llama";
  // "a/.." ends with "..", so the default name is used.
  while (pos <= native.size()) {
    const std::size_t slash = std::min(native.find('/', pos), native.size());
    const std::string_view part = native.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  if (last.empty() || last == "..") return "corvane-model";
  // Bytes that are not valid UTF-8 are converted lossily instead of causing a failure.
  return common::utf8_lossy(last);
}

std::expected<ConnectorBridge, EngineError> build_kv_connector(const KvConnectorSettings& settings,
                                                               const std::filesystem::path& model_dir,
                                                               std::optional<std::uint64_t> kv_layers) {
  std::shared_ptr<kv::KvConnector> store = settings.store;
  // An explicit store wins. Without one, a LocalTiered store is built only if it is configured;
  // otherwise the bridge is inactive and no connector is made.
  if (!store) {
    if (!settings.local_tiered) return ConnectorBridge::inactive();
    auto built = kv::LocalTiered::create(*settings.local_tiered);
    if (!built) {
      return std::unexpected(
          common::make_error("failed to build LocalTiered KV connector: {}", built.error().to_string()));
    }
    store = std::move(*built);
  }
  // A missing or zero layer count becomes 1, so the bridge always sees at least one layer.
  return ConnectorBridge::create(std::move(store), connector_namespace(settings.namespace_name, model_dir),
                                 effective_chunk_size(settings), 0, effective_max_fetch_cost_per_token(settings),
                                 std::max<std::uint64_t>(kv_layers.value_or(1), 1), settings.store_flag);
}

namespace speculative {

std::expected<EmbedderMatrix, EngineError> embedder_matrix(std::vector<float> weights, std::uint64_t vocab,
                                                           std::uint64_t hidden) {
  const auto expected = common::checked_mul(vocab, hidden);
  // If vocab × hidden overflows, that counts as a mismatch. The rejected weights are dropped
  // before the error is returned, so their memory is not held by the failure path.
  if (!expected || *expected != weights.size()) {
    const std::size_t length = weights.size();
    weights = {};
    return std::unexpected(
        common::make_error("embedder weight length {} != vocab {} * hidden {}", length, vocab, hidden));
  }
  return EmbedderMatrix{std::move(weights), vocab, hidden};
}

}  // namespace speculative
}  // namespace corvane::engine

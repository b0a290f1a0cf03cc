#pragma once

// onnxruntime-genai packages: "genai_config.json" read into the GenAiConfig tree, per-layer
// tensor-name templates, KV port pairing with the decoder graph, and InferenceMetadata
// synthesized from it through the metadata schema's JSON-value reader.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "genai_config/error.h"
#include "genai_config/genai_records.h"
#include "metadata/inference_metadata.h"
#include "metadata/json_value.h"

namespace corvane::genai_config {

using metadata::JsonValue;

// One input or output of the decoder graph, as the session describes it.
struct GraphPort {
  std::string name;
  // "float32", "float16", "bfloat16", "float8_e4m3fn", "float8_e5m2", "int8", ... "bool".
  std::string dtype;
  // One entry per axis in graph order; absent for a symbolic or free dimension.
  std::vector<std::optional<std::int64_t>> shape;
  bool operator==(const GraphPort&) const = default;
};

// The decoder graph's inputs and outputs, in the session's order.
struct GraphPorts {
  std::vector<GraphPort> inputs;
  std::vector<GraphPort> outputs;
};

// ---- Tensor names and templates.

inline constexpr std::string_view kDefaultTokenInput = "input_ids";
inline constexpr std::string_view kDefaultLogits = "logits";
inline constexpr std::string_view kDefaultPastKey = "past_key_values.%d.key";
inline constexpr std::string_view kDefaultPastValue = "past_key_values.%d.value";
inline constexpr std::string_view kDefaultPresentKey = "present.%d.key";
inline constexpr std::string_view kDefaultPresentValue = "present.%d.value";
inline constexpr std::string_view kDefaultEncoderHiddenStates = "encoder_hidden_states";
inline constexpr std::string_view kDefaultImageFeatures = "image_features";
inline constexpr std::string_view kDefaultAudioFeatures = "audio_features";
inline constexpr std::string_view kDefaultInputsEmbeds = "inputs_embeds";

// More layers than any decoder has: a larger count in the file is refused, not expanded.
inline constexpr std::uint64_t kMaxLayers = std::uint64_t{1} << 16;

// Bytes that the names expanded from a file's templates may take together: far more than a
// real decoder needs (every name of 65,536 layers with the default templates), far less than
// long templates times the layer count would.
inline constexpr std::uint64_t kMaxExpandedNameBytes = std::uint64_t{32} << 20;

// At most the bytes of the `layers` names expanded from `tmpl`; nothing when that overflows.
std::optional<std::uint64_t> expanded_names_size(std::string_view tmpl, std::uint64_t layers);

// Every "%d" of the template replaced by the decimal layer index.
std::string expand_layer_template(std::string_view tmpl, std::uint64_t layer);

// The layer counts below come from the file: decoder_io refuses one above kMaxLayers first.

// One name per layer from the combined template when given, else the key then the value name
// of each layer (each from its template or its default). Nothing for no or zero layers.
std::optional<std::vector<std::string>> per_layer_kv_names(
    const std::optional<std::string>& combined, const std::optional<std::string>& key,
    const std::optional<std::string>& value, std::string_view default_key,
    std::string_view default_value, std::optional<std::uint64_t> layers);

// The key then the value name of each layer, when both templates and a non-zero count are given.
std::optional<std::vector<std::string>> per_layer_cross_names(
    const std::optional<std::string>& key, const std::optional<std::string>& value,
    std::optional<std::uint64_t> layers);

// The text before and after the pattern's single "%d".
std::expected<std::pair<std::string, std::string>, std::string> split_layer_pattern(
    std::string_view pattern);

// The ports whose names fit the pattern, by their layer index in ascending order.
std::expected<std::map<std::uint64_t, GraphPort>, std::string> match_layer_ports(
    std::span<const GraphPort> ports, std::string_view pattern);

// ---- KV port pairing and decoder I/O roles.

struct KvPortPairing {
  std::vector<std::string> kv_inputs;   // past key, past value of each paired layer
  std::vector<std::string> kv_outputs;  // present key, present value of each paired layer
  std::vector<JsonValue> state_pairs;   // LoopStatePair objects, by state suffix
};

std::expected<KvPortPairing, GenAiConfigError> pair_kv_ports(const GenAiConfig& config,
                                                             const GraphPorts& ports);

using LayerPorts = std::map<std::uint64_t, GraphPort>;
std::expected<std::vector<std::uint64_t>, std::string> check_identical_layer_indices(
    const LayerPorts& past_key, const LayerPorts& past_value, const LayerPorts& present_key,
    const LayerPorts& present_value);
std::expected<void, std::string> check_dtype_agreement(const GraphPort& a, const GraphPort& b,
                                                       std::string_view what);
std::expected<std::string, std::string> common_state_prefix(std::string_view key_pattern,
                                                            std::string_view value_pattern);
std::expected<std::map<std::string, GraphPort>, std::string> collect_fixed_state_ports(
    std::span<const GraphPort> ports, std::string_view prefix,
    std::span<const std::string> leave_out, std::string_view what);

// The decoder's `io` object (a ModelIoSpec as JSON). With ports, the KV lists come from the
// graph's real ports when they pair with the file's templates; otherwise from the templates.
struct DecoderIo {
  JsonValue io;
  // Why pairing with the graph's ports failed, when it was tried and failed.
  std::optional<GenAiConfigError> pairing_failure;
};
std::expected<DecoderIo, GenAiConfigError> decoder_io(const GenAiConfig& config,
                                                      bool encoder_decoder,
                                                      const GraphPorts* ports);

// ---- Inference metadata synthesis.

enum class PackageShape : std::uint8_t { EncoderDecoder, Multimodal, StagedDecoder, DecoderOnly };
PackageShape package_shape(const GenAiConfig& config);

JsonValue attention_section(const GenAiConfig& config);
std::optional<JsonValue> generation_section(const GenAiConfig& config);
std::optional<JsonValue> tokens_section(const GenAiConfig& config);
JsonValue composite_strategy(const std::optional<std::string>& first_stage_model);
JsonValue component_entry(std::string_view filename, std::string_view type,
                          std::optional<JsonValue> io);
JsonValue dataflow_edge(std::string_view from, std::string_view to);
JsonValue phase_entry(std::string_view run_on);

// True for "fp16", "half", "bf16", "fp32", "float", "float16", "float32", "bfloat16", ASCII
// letters in any case.
bool is_kv_float_dtype(std::string_view dtype);

// The metadata tree for the package, before the schema reads it.
std::expected<JsonValue, GenAiConfigError> synthesize_metadata_tree(
    const GenAiConfig& config, const std::optional<std::string>& kv_dtype,
    const GraphPorts& ports);

std::expected<metadata::InferenceMetadata, GenAiConfigError> synthesize_inference_metadata(
    const GenAiConfig& config, const std::optional<std::string>& kv_dtype,
    const GraphPorts& ports);

// Nothing when the model directory has no regular "genai_config.json"; else the metadata
// derived from it, or the error.
std::expected<std::optional<metadata::InferenceMetadata>, GenAiConfigError>
load_inference_metadata(const std::filesystem::path& model_dir,
                        const std::optional<std::string>& kv_dtype, const GraphPorts& ports);

}  // namespace corvane::genai_config

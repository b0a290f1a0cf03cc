#pragma once

// The root record of a model package's inference metadata, and the view of "config.json".

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "metadata/generation_records.h"
#include "metadata/json_text_error.h"
#include "metadata/model_records.h"
#include "metadata/pipeline_records.h"
#include "metadata/precision_records.h"
#include "metadata/record.h"
#include "metadata/speculative_records.h"
#include "metadata/yaml_document.h"

namespace corvane::metadata {

// Every section is optional: the default value (every section absent, no required capabilities)
// is what an empty document `{}` reads as, and what a package without metadata uses.
struct InferenceMetadata {
  std::optional<std::string> schema_version;
  std::vector<std::string> required_capabilities;
  std::optional<ModelCapabilities> model;
  std::optional<KvCacheSpec> kv_cache;
  std::optional<QuantizationIntent> quantization;
  std::optional<PipelineSpec> pipeline;
  std::optional<StrategySpec> strategy;
  std::optional<SpeculatorConfig> speculative;  // also under the key "speculator_config"
  std::optional<StructuredOutputSpec> structured_output;
  std::optional<HardwareRequirements> hardware_requirements;
  std::optional<GenerationDefaults> generation;
  std::optional<SpecialTokens> tokens;
  std::optional<PreprocessingSpec> preprocessing;

  // Reads a whole "inference_metadata.json" text.
  static std::expected<InferenceMetadata, JsonTextError> from_json_str(std::string_view text);
  // Reads the single YAML document of an "inference_metadata.yaml" text.
  static std::expected<InferenceMetadata, YamlReadError> from_yaml_str(std::string_view text);

  // The entries of `required_capabilities` that are not byte-for-byte among `supported`, in
  // order and with repeats; nothing when there are none.
  std::optional<std::vector<std::string>> unsupported_capabilities(
      std::span<const std::string> supported) const;

  bool operator==(const InferenceMetadata&) const = default;
};

// The part of a package's "config.json" the runtime reads.
struct HuggingFaceModelConfig {
  std::optional<SpeculatorConfig> speculator_config;

  static std::expected<HuggingFaceModelConfig, JsonTextError> from_json_str(std::string_view text);

  bool operator==(const HuggingFaceModelConfig&) const = default;
};

template <>
struct RecordSchema<InferenceMetadata> {
  static constexpr std::string_view name = "InferenceMetadata";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(InferenceMetadata, schema_version, Defaulted),
      CORVANE_FIELD(InferenceMetadata, required_capabilities, Defaulted),
      CORVANE_FIELD(InferenceMetadata, model, Defaulted),
      CORVANE_FIELD(InferenceMetadata, kv_cache, Defaulted),
      CORVANE_FIELD(InferenceMetadata, quantization, Defaulted),
      CORVANE_FIELD(InferenceMetadata, pipeline, Defaulted),
      CORVANE_FIELD(InferenceMetadata, strategy, Defaulted),
      field<&InferenceMetadata::speculative>("speculative", Presence::Defaulted,
                                             "speculator_config"),
      CORVANE_FIELD(InferenceMetadata, structured_output, Defaulted),
      CORVANE_FIELD(InferenceMetadata, hardware_requirements, Defaulted),
      CORVANE_FIELD(InferenceMetadata, generation, Defaulted),
      CORVANE_FIELD(InferenceMetadata, tokens, Defaulted),
      CORVANE_FIELD(InferenceMetadata, preprocessing, Defaulted),
  };
};

template <>
struct RecordSchema<HuggingFaceModelConfig> {
  static constexpr std::string_view name = "HuggingFaceModelConfig";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(HuggingFaceModelConfig, speculator_config, Defaulted),
  };
};

}  // namespace corvane::metadata

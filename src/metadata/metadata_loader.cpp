#include "metadata/metadata_loader.h"

#include <fmt/format.h>

#include "common/file.h"
#include "common/utf8.h"

namespace corvane::metadata {

std::string MetadataError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + detail_;
    case Kind::Parse: return "Parse error: " + detail_;
    case Kind::UnsupportedCapabilities: {
      std::string list = "[";
      for (std::size_t i = 0; i < capabilities_.size(); ++i) {
        if (i > 0) list += ", ";
        list += common::debug_quoted(capabilities_[i]);
      }
      return "Unsupported capabilities: " + list + "]";
    }
  }
  return detail_;
}

namespace metadata_loader {

std::expected<InferenceMetadata, MetadataError> read_inference_metadata(
    const std::filesystem::path& path) {
  auto text = common::read_regular_file(path);
  if (!text) return std::unexpected(MetadataError::io(text.error().message()));
  if (!common::is_valid_utf8(*text)) {
    return std::unexpected(MetadataError::io(
        fmt::format("'{}' does not contain valid UTF-8", common::display_path(path))));
  }
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);

  if (extension == "json") {
    auto metadata = InferenceMetadata::from_json_str(*text);
    if (!metadata) return std::unexpected(MetadataError::parse(metadata.error().to_string()));
    return std::move(*metadata);
  }
  if (extension == "yaml" || extension == "yml") {
    auto metadata = InferenceMetadata::from_yaml_str(*text);
    if (!metadata) return std::unexpected(MetadataError::parse(metadata.error().to_string()));
    return std::move(*metadata);
  }
  // The YAML reader's refusal is not reported here: the JSON reader has the last word.
  if (auto metadata = InferenceMetadata::from_yaml_str(*text)) return std::move(*metadata);
  auto metadata = InferenceMetadata::from_json_str(*text);
  if (!metadata) return std::unexpected(MetadataError::parse(metadata.error().to_string()));
  return std::move(*metadata);
}

std::optional<SpeculatorSpec> load_speculator_spec(const std::filesystem::path& model_dir) {
  for (std::string_view name : kMetadataFileNames) {
    const auto path = model_dir / name;
    if (!common::check_regular_file(path)) continue;
    auto metadata = read_inference_metadata(path);
    if (!metadata || !metadata->speculative) continue;
    return ProposerSpec::from_speculator_config(model_dir, std::move(*metadata->speculative),
                                                false);
  }
  auto text = common::read_regular_file(model_dir / "config.json");
  if (!text) return std::nullopt;
  auto config = HuggingFaceModelConfig::from_json_str(*text);
  if (!config || !config->speculator_config) return std::nullopt;
  return ProposerSpec::from_speculator_config(model_dir, std::move(*config->speculator_config),
                                              true);
}

SpeculatorSpec speculator_spec_from_metadata(const std::filesystem::path& model_dir,
                                             SpeculatorConfig section) {
  return ProposerSpec::from_speculator_config(model_dir, std::move(section), false);
}

std::vector<std::string> supported_capabilities() {
  return {"kv_cache", "grouped_query_attention", "multi_head_attention", "prefix_cache",
          "continuous_batching"};
}

}  // namespace metadata_loader
}  // namespace corvane::metadata

/*
 * Reads the root inference metadata record and the config.json view from JSON text through the
 * shared read_json_text reader. It also lists the required capabilities that a runtime's supported
 * set lacks.
 */
#include "metadata/inference_metadata.h"

#include <algorithm>

#include "metadata/json_text_source.h"

namespace corvane::metadata {

std::expected<InferenceMetadata, JsonTextError> InferenceMetadata::from_json_str(
    std::string_view text) {
  return read_json_text<InferenceMetadata>(text);
}

std::expected<HuggingFaceModelConfig, JsonTextError> HuggingFaceModelConfig::from_json_str(
    std::string_view text) {
  return read_json_text<HuggingFaceModelConfig>(text);
}

std::optional<std::vector<std::string>> InferenceMetadata::unsupported_capabilities(
    std::span<const std::string> supported) const {
  std::vector<std::string> missing;
  for (const auto& name : required_capabilities) {
    // Each required name is searched linearly in `supported`, so the cost is required × supported.
    // A name that is listed twice and not supported appears twice in the result, and an empty
    // `supported` returns every entry.
    if (std::find(supported.begin(), supported.end(), name) == supported.end()) {
      missing.push_back(name);
    }
  }
  if (missing.empty()) return std::nullopt;
  return missing;
}

}  // namespace corvane::metadata

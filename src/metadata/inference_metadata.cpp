#include "metadata/inference_metadata.h"

#include <algorithm>

#include "metadata/json_text_source.h"

namespace corvane::metadata {
namespace {

template <class R>
std::expected<R, JsonTextError> read_json_document(std::string_view text) {
  JsonTextSource source(text);
  if (auto ok = source.check_utf8(); !ok) return std::unexpected(std::move(ok.error()));
  auto record = read_record<R>(source);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto ok = source.end_document(); !ok) return std::unexpected(std::move(ok.error()));
  return record;
}

}  // namespace

std::expected<InferenceMetadata, JsonTextError> InferenceMetadata::from_json_str(
    std::string_view text) {
  return read_json_document<InferenceMetadata>(text);
}

std::expected<HuggingFaceModelConfig, JsonTextError> HuggingFaceModelConfig::from_json_str(
    std::string_view text) {
  return read_json_document<HuggingFaceModelConfig>(text);
}

std::optional<std::vector<std::string>> InferenceMetadata::unsupported_capabilities(
    std::span<const std::string> supported) const {
  std::vector<std::string> missing;
  for (const auto& name : required_capabilities) {
    if (std::find(supported.begin(), supported.end(), name) == supported.end()) {
      missing.push_back(name);
    }
  }
  if (missing.empty()) return std::nullopt;
  return missing;
}

}  // namespace corvane::metadata

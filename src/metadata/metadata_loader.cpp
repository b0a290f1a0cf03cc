/*
 * Reads one metadata file into InferenceMetadata, with every failure, thrown ones included, ending
 * up as a MetadataError, and searches a model directory for its speculative-decoding section.
 * read_inference_metadata wraps read_unguarded, which reads the file up to a size bound, checks
 * its UTF-8 and picks a reader by extension. The speculator search walks kMetadataFileNames,
 * reuses a result the caller already holds for one path, and then falls back to config.json.
 * guarded_speculator_spec turns a thrown failure there into no result.
 */
#include "metadata/metadata_loader.h"

#include <fmt/format.h>

#include "common/error.h"
#include "common/excerpt.h"
#include "common/file.h"
#include "common/utf8.h"

namespace corvane::metadata {

std::string MetadataError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + detail_;
    case Kind::Parse: return "Parse error: " + detail_;
    case Kind::UnsupportedCapabilities: {
      // A name is cut before it is quoted, so its quotes and escapes stay whole.
      const auto quoted = [](const std::string& name) { return common::debug_quoted(common::excerpt(name)); };
      return "Unsupported capabilities: [" +
             common::join_bounded(capabilities_, ", ", quoted, SIZE_MAX) + "]";
    }
  }
  // Reached only if kind_ holds a value that none of the three cases names; it then gives the bare
  // detail.
  return detail_;
}

namespace metadata_loader {

namespace {

std::expected<InferenceMetadata, MetadataError> read_unguarded(const std::filesystem::path& path) {
  auto text = common::read_regular_file(path, kMaxMetadataFileBytes);
  if (!text) return std::unexpected(MetadataError::io(text.error().message()));
  // The whole text is checked before any reader sees it, so bad bytes are reported as an Io error
  // naming the file, not as a Parse error.
  if (!common::is_valid_utf8(*text)) {
    return std::unexpected(MetadataError::io(
        fmt::format("'{}' does not contain valid UTF-8", common::display_path(path))));
  }
  // extension() keeps the leading dot, which is dropped here: "meta.json" gives ".json", then
  // "json". The match is case-sensitive, so "meta.JSON" and a name with no extension both take the
  // fallback below.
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
  // Here a text that neither reader takes is reported with the JSON reader's message.
  auto metadata = InferenceMetadata::from_json_str(*text);
  if (!metadata) return std::unexpected(MetadataError::parse(metadata.error().to_string()));
  return std::move(*metadata);
}

}  // namespace

std::expected<InferenceMetadata, MetadataError> read_inference_metadata(
    const std::filesystem::path& path) {
  // Anything thrown inside read_unguarded comes back as an Io error: the handler that gets a
  // message passes its text on, and the one that gets none reports common::kOutOfMemory.
  return common::catch_exceptions(
      [&] { return read_unguarded(path); },
      [](std::string_view what) -> std::expected<InferenceMetadata, MetadataError> {
        return std::unexpected(MetadataError::io(std::string(what)));
      },
      []() noexcept -> std::expected<InferenceMetadata, MetadataError> {
        return std::unexpected(MetadataError::io(std::string(common::kOutOfMemory)));
      });
}

namespace {

// The search of load_speculator_spec; `known` (when given) stands for reading its file.
std::optional<SpeculatorSpec> find_speculator_spec(
    const std::filesystem::path& model_dir,
    const std::pair<const std::filesystem::path*, const std::expected<InferenceMetadata, MetadataError>*>&
        known) {
  // A name that is not a regular file, fails to read, or reads but has no speculative section only
  // moves the search on to the next name.
  for (std::string_view name : kMetadataFileNames) {
    const auto path = model_dir / name;
    if (!common::check_regular_file(path)) continue;
    std::optional<SpeculatorConfig> section;
    // std::filesystem::path == is lexical, so the same file reached through another spelling is
    // read again. The held result is const, so its section is copied, while a freshly read one is
    // moved.
    if (known.first != nullptr && path == *known.first) {
      if (*known.second && (*known.second)->speculative) section = (*known.second)->speculative;
    } else if (auto metadata = read_inference_metadata(path); metadata && metadata->speculative) {
      section = std::move(metadata->speculative);
    }
    if (!section) continue;
    return ProposerSpec::from_speculator_config(model_dir, std::move(*section), false);
  }
  // Reached only when no metadata file gave a section. A failure to read or parse config.json
  // gives nothing rather than an error.
  auto text = common::read_regular_file(model_dir / "config.json", kMaxConfigJsonBytes);
  if (!text) return std::nullopt;
  auto config = HuggingFaceModelConfig::from_json_str(*text);
  if (!config || !config->speculator_config) return std::nullopt;
  return ProposerSpec::from_speculator_config(model_dir, std::move(*config->speculator_config),
                                              true);
}

std::optional<SpeculatorSpec> guarded_speculator_spec(
    const std::filesystem::path& model_dir,
    const std::pair<const std::filesystem::path*, const std::expected<InferenceMetadata, MetadataError>*>&
        known) {
  // It never fails: running out of memory on the way finds nothing, like any other failure.
  return common::catch_exceptions([&] { return find_speculator_spec(model_dir, known); },
                                  [](std::string_view) noexcept -> std::optional<SpeculatorSpec> { return std::nullopt; });
}

}  // namespace

std::optional<SpeculatorSpec> load_speculator_spec(const std::filesystem::path& model_dir) {
  // Null pointers mean there is no held result, so every metadata file that is present gets read.
  return guarded_speculator_spec(model_dir, {nullptr, nullptr});
}

std::optional<SpeculatorSpec> load_speculator_spec(
    const std::filesystem::path& model_dir, const std::filesystem::path& read_path,
    const std::expected<InferenceMetadata, MetadataError>& read_result) {
  return guarded_speculator_spec(model_dir, {&read_path, &read_result});
}

SpeculatorSpec speculator_spec_from_metadata(const std::filesystem::path& model_dir,
                                             SpeculatorConfig section) {
  // Passes false, as the metadata-file branch of the search does (config.json passes true), so an
  // already loaded section yields the same proposer the search would build from it.
  return ProposerSpec::from_speculator_config(model_dir, std::move(section), false);
}

std::vector<std::string> supported_capabilities() {
  return {"kv_cache", "grouped_query_attention", "multi_head_attention", "prefix_cache",
          "continuous_batching"};
}

}  // namespace metadata_loader
}  // namespace corvane::metadata

#pragma once

// Reading a package's metadata file, the capability check, and finding the package's
// speculative-decoding section.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "metadata/inference_metadata.h"
#include "metadata/speculator_spec.h"

namespace corvane::metadata {

class MetadataError {
 public:
  enum class Kind : std::uint8_t { Io, Parse, UnsupportedCapabilities };

  static MetadataError io(std::string description) {
    return MetadataError(Kind::Io, std::move(description), {});
  }
  static MetadataError parse(std::string reader_message) {
    return MetadataError(Kind::Parse, std::move(reader_message), {});
  }
  static MetadataError unsupported_capabilities(std::vector<std::string> names) {
    return MetadataError(Kind::UnsupportedCapabilities, {}, std::move(names));
  }

  Kind kind() const { return kind_; }
  // The I/O description or the reader's message.
  const std::string& detail() const { return detail_; }
  const std::vector<std::string>& capabilities() const { return capabilities_; }

  // "IO error: ...", "Parse error: ...", or "Unsupported capabilities: [\"a\", \"b\"]"; the list
  // quotes a bounded piece of each name and of the whole, then says how many more there are.
  std::string to_string() const;

 private:
  MetadataError(Kind kind, std::string detail, std::vector<std::string> capabilities)
      : kind_(kind), detail_(std::move(detail)), capabilities_(std::move(capabilities)) {}

  Kind kind_;
  std::string detail_;
  std::vector<std::string> capabilities_;
};

namespace metadata_loader {

// The most bytes read of a metadata file or of "config.json". Real ones hold a few KB; a file past
// this is no metadata (a link to an endless special file, a huge sparse file), and reading it
// whole would only exhaust memory.
inline constexpr std::uint64_t kMaxMetadataFileBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxConfigJsonBytes = std::uint64_t{64} << 20;

// The package's metadata file names, in the order they are looked for.
inline constexpr std::string_view kMetadataFileNames[] = {
    "inference_metadata.yaml", "inference_metadata.yml", "inference_metadata.json"};

// Reads one metadata file, choosing the reader by the path's extension: "json" the JSON-text
// reader, "yaml"/"yml" the YAML reader, anything else the YAML reader and then the JSON one.
std::expected<InferenceMetadata, MetadataError> read_inference_metadata(
    const std::filesystem::path& path);

// The package's speculative section: the first metadata file (in kMetadataFileNames order) that
// reads and has one, else the `speculator_config` of "config.json". Nothing when there is none;
// failures on the way only make it look further.
std::optional<SpeculatorSpec> load_speculator_spec(const std::filesystem::path& model_dir);

// As load_speculator_spec, except that the metadata file `read_path` is not read again:
// `read_result` is what read_inference_metadata gave for it.
std::optional<SpeculatorSpec> load_speculator_spec(
    const std::filesystem::path& model_dir, const std::filesystem::path& read_path,
    const std::expected<InferenceMetadata, MetadataError>& read_result);

// The proposer of an already loaded metadata's speculative section.
SpeculatorSpec speculator_spec_from_metadata(const std::filesystem::path& model_dir,
                                             SpeculatorConfig section);

// "kv_cache", "grouped_query_attention", "multi_head_attention", "prefix_cache",
// "continuous_batching".
std::vector<std::string> supported_capabilities();

}  // namespace metadata_loader
}  // namespace corvane::metadata

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "metadata/json_value.h"
#include "metadata/metadata_loader.h"
#include "onnx/loader/load_error.h"
#include "ort/error.h"
#include "tokenizer/tokenizer.h"

// A model package is a directory: "tokenizer.json", one decoder graph (binary or text-format
// ONNX), an optional metadata file and optional generation and tokenizer configurations.
// Every file read here must be a regular file inside the package directory.
namespace corvane::engine::model_files {

// The most bytes read of the package's small JSON files ("generation_config.json",
// "tokenizer_config.json"). Real ones hold a few KB, a few MB with the added tokens of a large
// vocabulary spelled out; a file past this is no configuration (a link to an endless special
// file, a sparse file), and reading it whole would only exhaust memory.
inline constexpr std::uint64_t kMaxConfigJsonBytes = std::uint64_t{64} << 20;

struct ModelFiles {
  std::filesystem::path model_dir;
  std::filesystem::path decoder_path;
  std::filesystem::path tokenizer_path;
  std::optional<std::filesystem::path> metadata_path;
  // What reading metadata_path gave: the file is read and parsed once, here, for the whole load.
  std::optional<std::expected<metadata::InferenceMetadata, metadata::MetadataError>> metadata;
  // As load_speculator_spec returns it, with the metadata file read above not read again.
  std::optional<metadata::SpeculatorSpec> speculator;
};

// Fill-in-the-middle token texts named by "tokenizer_config.json".
struct FimTokens {
  std::string prefix;
  std::string suffix;
  std::string middle;
  bool operator==(const FimTokens&) const = default;
};

// Checks the directory and finds "tokenizer.json", the decoder graph and the metadata file,
// which it reads.
ort::Result<ModelFiles> resolve_model_dir(const std::filesystem::path& dir);

// "decoder.onnx", else "decoder.onnx.textproto", else the only ONNX graph file of the directory
// (a text-format file beside its binary twin does not count).
ort::Result<std::filesystem::path> find_decoder_graph(const std::filesystem::path& dir);

// A regular file whose extension is "onnx", or "textproto" after a stem ending in ".onnx"
// (ASCII case ignored).
bool is_onnx_model_file(const std::filesystem::path& path);

// Whether the path's extension is "textproto" (ASCII case ignored).
bool has_textproto_extension(const std::filesystem::path& path);

// Binary ONNX model bytes of a graph file; text-format files are converted.
std::expected<std::string, onnx::loader::LoadError> read_model_bytes(const std::filesystem::path& path);

// End-of-sequence ids from "generation_config.json", then "tokenizer_config.json" beside the
// tokenizer file, else from well-known token texts. In the order found, without duplicates.
ort::Result<std::vector<std::uint32_t>> discover_eos_token_ids(const std::filesystem::path& tokenizer_path,
                                                               const tokenizer::Tokenizer& tokenizer);

// One JSON document, object members in file order, read by the metadata's bounded JSON reader
// (a document nested deeper than its budget is refused); a file of more than `max_bytes` is
// refused unread.
ort::Result<metadata::JsonValue> read_json_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Adds the ids a JSON value holds (non-negative integers below 2^32, arrays searched at any
// depth) to `ids`, skipping ids already present; linear in the value and the list.
void collect_eos_token_ids(const metadata::JsonValue* value, std::vector<std::uint32_t>& ids);

// The fill-in-the-middle tokens of the package's "tokenizer_config.json"; none without the file.
std::expected<std::optional<FimTokens>, EngineError> read_tokenizer_config(const std::filesystem::path& dir);

// The first complete set of fill-in-the-middle tokens mentioned in the document.
std::optional<FimTokens> detect_fim_tokens(const metadata::JsonValue& document);

// Whether some string in the value (member names excepted) contains `text`.
bool json_contains_string(const metadata::JsonValue& value, std::string_view text);

}  // namespace corvane::engine::model_files

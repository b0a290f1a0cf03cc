/*
 * Turns the loaded KvConnectorSettings and EngineConfig fields into the values the engine actually
 * uses, and settles which decode backend runs. resolve_decode_backend takes an explicit Ort or
 * Native setting as given, else reads CORVANE_BACKEND, else falls back to Auto.
 * require_ort_backend calls it and turns a Native result into an error. Environment text that is
 * not valid UTF-8 is reported through describe_non_unicode, which quotes it and escapes the
 * undecodable bytes.
 */
#include "engine/engine_config.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "common/utf8.h"

namespace corvane::engine {
namespace {

// The value as the platform describes a variable that is not valid Unicode: quoted, with the
// bytes that are not UTF-8 escaped.
std::string describe_non_unicode(std::string_view raw) {
  std::string out = "environment variable was not valid unicode: \"";
  // Advances one code point at a time; a byte that starts no valid sequence is written as \xHH and
  // skipped on its own, so the bytes 'a', 0xFF become a\xFF.
  for (std::size_t pos = 0; pos < raw.size();) {
    std::size_t next = pos;
    if (auto cp = common::next_code_point(raw, next)) {
      // Escaping quotes and backslashes keeps the closing quote the only unescaped one.
      if (*cp == '"' || *cp == '\\') out.push_back('\\');
      out.append(raw.substr(pos, next - pos));
      pos = next;
    } else {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(raw[pos]));
      ++pos;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::uint64_t effective_chunk_size(const KvConnectorSettings& settings) {
  return settings.chunk_size == 0 ? kDefaultConnectorChunkSize : settings.chunk_size;
}

double effective_max_fetch_cost_per_token(const KvConnectorSettings& settings) {
  // NaN fails the comparison too.
  return settings.max_fetch_cost_per_token > 0.0 ? settings.max_fetch_cost_per_token : 0.0;
}

std::uint64_t effective_num_speculative_tokens(const EngineConfig& config) {
  return std::max<std::uint64_t>(config.num_speculative_tokens, 1);
}

std::expected<EngineDecodeBackend, EngineError> resolve_decode_backend(EngineDecodeBackend configured) {
  if (configured == EngineDecodeBackend::Ort || configured == EngineDecodeBackend::Native) {
    return configured;
  }
  const char* raw = std::getenv("CORVANE_BACKEND");
  // Only an unset variable means Auto; an empty or blank value fails below as invalid.
  if (raw == nullptr) return EngineDecodeBackend::Auto;
  const std::string_view value(raw);
  if (!common::is_valid_utf8(value)) {
    return std::unexpected(
        common::make_error("failed to read CORVANE_BACKEND: {}", describe_non_unicode(value)));
  }
  // For example a value of "  ORT " becomes "ort" and resolves to Ort.
  const std::string key = common::ascii_lowercase(common::trim_unicode_whitespace(value));
  if (key == "auto") return EngineDecodeBackend::Auto;
  if (key == "ort") return EngineDecodeBackend::Ort;
  if (key == "native") return EngineDecodeBackend::Native;
  // The message repeats the raw value, not the trimmed key.
  return std::unexpected(common::make_error(
      "invalid CORVANE_BACKEND={}; expected one of: auto, ort, native", value));
}

std::expected<void, EngineError> require_ort_backend(EngineDecodeBackend configured) {
  auto backend = resolve_decode_backend(configured);
  if (!backend) return std::unexpected(std::move(backend.error()));
  if (*backend == EngineDecodeBackend::Native) {
    return std::unexpected(EngineError(
        "native decoder backend requires building corvane-engine with the 'native-backend' "
        "feature; set decode_backend = EngineDecodeBackend::Ort (or CORVANE_BACKEND=ort) to run "
        "this model on ONNX Runtime"));
  }
  return {};
}

}  // namespace corvane::engine

/*
 * Reads genai_config.json into a GenAiConfig and decodes the eos_token_id value. from_file bounds
 * the read, checks the text is UTF-8, then parses it through from_json_str.
 */
#include "genai_config/genai_config.h"

#include <limits>

#include "common/file.h"
#include "common/utf8.h"
#include "metadata/json_text_source.h"

namespace corvane::genai_config {

std::expected<EosTokenId, std::string> EosTokenId::from_buffered_json(
    const metadata::JsonValue& v) {
  // Yields a JSON integer that fits int64_t; an unsigned value above INT64_MAX, a float or any
  // non-number yields nothing.
  auto as_id = [](const metadata::JsonValue& e) -> std::optional<std::int64_t> {
    if (e.is_number_unsigned()) {
      const auto u = e.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
      return static_cast<std::int64_t>(u);
    }
    if (e.is_number_integer()) return e.get<std::int64_t>();
    return {};
  };
  // A bare id is tried first, so only an array gives the vector form. One bad element rejects the
  // whole array, e.g. [1, "x"]. An empty array gives an empty vector.
  if (auto id = as_id(v)) return EosTokenId{*id};
  if (v.is_array()) {
    std::vector<std::int64_t> ids;
    ids.reserve(v.size());
    for (const auto& e : v) {
      auto id = as_id(e);
      if (!id) break;
      ids.push_back(*id);
    }
    if (ids.size() == v.size()) return EosTokenId{std::move(ids)};
  }
  return std::unexpected(std::string("data did not match any variant of untagged enum EosTokenId"));
}

std::expected<GenAiConfig, metadata::JsonTextError> GenAiConfig::from_json_str(
    std::string_view text) {
  return metadata::read_json_text<GenAiConfig>(text);
}

std::expected<GenAiConfig, GenAiConfigError> GenAiConfig::from_file(
    const std::filesystem::path& path) {
  // The read is bounded by kMaxGenAiConfigBytes. A failed read and text that is not UTF-8 are Read
  // errors; text the JSON reader refuses is a Parse error.
  auto text = common::read_regular_file(path, kMaxGenAiConfigBytes);
  if (!text) return std::unexpected(GenAiConfigError::read(text.error().message()));
  if (!common::is_valid_utf8(*text)) {
    return std::unexpected(GenAiConfigError::read(
        fmt::format("'{}' does not contain valid UTF-8", common::display_path(path))));
  }
  auto config = from_json_str(*text);
  if (!config) return std::unexpected(GenAiConfigError::parse(config.error().to_string()));
  return std::move(*config);
}

}  // namespace corvane::genai_config

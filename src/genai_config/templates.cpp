/*
 * Expands and matches layer-indexed tensor names built around a "%d" marker. expand_layer_template
 * puts the decimal layer number in place of each marker, and the per-layer name builders call it
 * once per layer, from layer 0 upward. expanded_names_size gives, in advance and with overflow
 * checks, an upper bound on the total length of such an expansion. In the other direction,
 * split_layer_pattern cuts a pattern holding exactly one marker into prefix and suffix, and
 * match_layer_ports uses that split to map graph ports to the index parsed from their names.
 */
#include <algorithm>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/excerpt.h"
#include "genai_config/genai_config.h"

namespace corvane::genai_config {
namespace {

constexpr std::string_view kLayerMarker = "%d";

// An unsigned decimal with an optional leading "+" (leading zeros allowed), below 2^64.
std::optional<std::uint64_t> parse_layer_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This rejects overflow before it happens, since value*10+digit fits exactly when value <=
    // (UINT64_MAX-digit)/10. So "18446744073709551615" parses, and "18446744073709551616" gives
    // nullopt.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Gives an upper bound on the bytes that all layers' names take, or nullopt if any step overflows.
// For example, "layer.%d.key" (12 bytes, one marker) with 3 layers gives (12+18)*3 = 90.
std::optional<std::uint64_t> expanded_names_size(std::string_view tmpl, std::uint64_t layers) {
  std::uint64_t markers = 0;
  // Counts markers without overlap: each search resumes past the previous match, so "%d%d" counts
  // 2 and "%%d" counts 1.
  for (std::size_t at = tmpl.find(kLayerMarker); at != std::string_view::npos;
       at = tmpl.find(kLayerMarker, at + kLayerMarker.size())) {
    ++markers;
  }
  // An index has at most 20 digits, in place of the two marker characters.
  auto extra = common::checked_mul<std::uint64_t>(markers, 18);
  if (!extra) return std::nullopt;
  auto per_name = common::checked_add<std::uint64_t>(tmpl.size(), *extra);
  if (!per_name) return std::nullopt;
  return common::checked_mul<std::uint64_t>(*per_name, layers);
}

// Replaces every marker with the index, so "past.%d.key" with layer 7 becomes "past.7.key". A
// template without a marker comes back unchanged.
std::string expand_layer_template(std::string_view tmpl, std::uint64_t layer) {
  const std::string index = std::to_string(layer);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = tmpl.find(kLayerMarker, pos);
    if (at == std::string_view::npos) break;
    out.append(tmpl.substr(pos, at - pos));
    out += index;
    pos = at + kLayerMarker.size();
  }
  out.append(tmpl.substr(pos));
  return out;
}

std::optional<std::vector<std::string>> per_layer_kv_names(
    const std::optional<std::string>& combined, const std::optional<std::string>& key,
    const std::optional<std::string>& value, std::string_view default_key,
    std::string_view default_value, std::optional<std::uint64_t> layers) {
  // A missing or zero layer count gives nullopt, not an empty list.
  if (!layers || *layers == 0) return std::nullopt;
  std::vector<std::string> names;
  if (combined) {
    // The reservation is capped at kMaxLayers, but the loop still runs for the full *layers count.
    names.reserve(std::min(*layers, kMaxLayers));
    for (std::uint64_t i = 0; i < *layers; ++i) names.push_back(expand_layer_template(*combined, i));
    return names;
  }
  // The combined template takes precedence. Otherwise the key and value templates fall back to
  // their defaults independently.
  const std::string_view key_tmpl = key ? std::string_view(*key) : default_key;
  const std::string_view value_tmpl = value ? std::string_view(*value) : default_value;
  names.reserve(std::min(*layers, kMaxLayers) * 2);
  // Names are interleaved per layer: key0, value0, key1, value1, and so on.
  for (std::uint64_t i = 0; i < *layers; ++i) {
    names.push_back(expand_layer_template(key_tmpl, i));
    names.push_back(expand_layer_template(value_tmpl, i));
  }
  return names;
}

std::optional<std::vector<std::string>> per_layer_cross_names(
    const std::optional<std::string>& key, const std::optional<std::string>& value,
    std::optional<std::uint64_t> layers) {
  // Cross names have no defaults, so both templates must be present.
  if (!key || !value || !layers || *layers == 0) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(std::min(*layers, kMaxLayers) * 2);
  for (std::uint64_t i = 0; i < *layers; ++i) {
    names.push_back(expand_layer_template(*key, i));
    names.push_back(expand_layer_template(*value, i));
  }
  return names;
}

std::expected<std::pair<std::string, std::string>, std::string> split_layer_pattern(
    std::string_view pattern) {
  const std::size_t at = pattern.find(kLayerMarker);
  if (at == std::string_view::npos) {
    return std::unexpected(fmt::format("indexed tensor pattern '{}' must contain %d", common::excerpt(pattern)));
  }
  const std::string_view suffix = pattern.substr(at + kLayerMarker.size());
  if (suffix.find(kLayerMarker) != std::string_view::npos) {
    return std::unexpected(
        fmt::format("indexed tensor pattern '{}' must contain exactly one %d", common::excerpt(pattern)));
  }
  return std::pair{std::string(pattern.substr(0, at)), std::string(suffix)};
}

std::expected<std::map<std::uint64_t, GraphPort>, std::string> match_layer_ports(
    std::span<const GraphPort> ports, std::string_view pattern) {
  auto split = split_layer_pattern(pattern);
  if (!split) return std::unexpected(std::move(split.error()));
  const auto& [prefix, suffix] = *split;
  std::map<std::uint64_t, GraphPort> matched;
  for (const auto& port : ports) {
    const std::string_view name = port.name;
    // The length check keeps the prefix and suffix from overlapping within the name.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    const auto index_text =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // An empty index, such as "a..b" against "a.%d.b", fails to parse and ends the whole match
    // with an error rather than skipping the port.
    const auto index = parse_layer_index(index_text);
    if (!index) {
      return std::unexpected(fmt::format(
          "ONNX tensor '{}' matches pattern '{}' but has a non-numeric index", common::excerpt(name), common::excerpt(pattern)));
    }
    // Leading zeros make "a.01.b" and "a.1.b" both map to index 1, which is reported as a
    // duplicate. The map returns ports in ascending index order.
    if (!matched.emplace(*index, port).second) {
      return std::unexpected(
          fmt::format("ONNX graph has duplicate tensors for pattern '{}' index {}", common::excerpt(pattern), *index));
    }
  }
  return matched;
}

}  // namespace corvane::genai_config

#pragma once

// Reading typed members of tokenizer.json objects with messages that name the member.

#include <fmt/format.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::tokenizer::json_fields {

using nlohmann::json;

// The member, or nothing when it is absent or null.
inline const json* find(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

inline std::expected<std::string, std::string> get_string(
    const json& object, std::string_view key, std::optional<std::string> fallback = {}) {
  const json* v = find(object, key);
  if (v == nullptr) {
    if (fallback) return *fallback;
    return std::unexpected(fmt::format("missing \"{}\"", key));
  }
  if (!v->is_string()) return std::unexpected(fmt::format("\"{}\" must be a string", key));
  return v->get<std::string>();
}

inline std::expected<std::optional<std::string>, std::string> get_optional_string(
    const json& object, std::string_view key) {
  const json* v = find(object, key);
  if (v == nullptr) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(fmt::format("\"{}\" must be a string", key));
  return std::optional<std::string>(v->get<std::string>());
}

inline std::expected<bool, std::string> get_bool(const json& object, std::string_view key,
                                                 std::optional<bool> fallback = {}) {
  const json* v = find(object, key);
  if (v == nullptr) {
    if (fallback) return *fallback;
    return std::unexpected(fmt::format("missing \"{}\"", key));
  }
  if (!v->is_boolean()) return std::unexpected(fmt::format("\"{}\" must be true or false", key));
  return v->get<bool>();
}

inline std::expected<std::uint64_t, std::string> get_unsigned(
    const json& object, std::string_view key, std::optional<std::uint64_t> fallback = {}) {
  const json* v = find(object, key);
  if (v == nullptr) {
    if (fallback) return *fallback;
    return std::unexpected(fmt::format("missing \"{}\"", key));
  }
  if (!v->is_number_unsigned())
    return std::unexpected(fmt::format("\"{}\" must be a non-negative integer", key));
  return v->get<std::uint64_t>();
}

// The "type" member of a component.
inline std::expected<std::string, std::string> get_type(const json& object) {
  if (!object.is_object()) return std::unexpected(std::string("must be a JSON object"));
  return get_string(object, "type");
}

// One stage from each element of the list member `key` (the children of a Sequence); an error
// names the element, as in "decoders[1]: …".
// A list longer than `max_items` is refused before any of it is built, with `too_many(size)`.
template <typename Make, typename TooMany>
auto make_each(const json& object, std::string_view key, Make&& make, std::size_t max_items,
               TooMany&& too_many)
    -> std::expected<std::vector<typename std::invoke_result_t<Make&, const json&>::value_type>,
                     std::string> {
  const json* list = find(object, key);
  if (list == nullptr) return std::unexpected(fmt::format("missing \"{}\"", key));
  if (!list->is_array()) return std::unexpected(fmt::format("\"{}\" must be a list", key));
  if (list->size() > max_items) return std::unexpected(too_many(list->size()));
  std::vector<typename std::invoke_result_t<Make&, const json&>::value_type> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto made = make((*list)[i]);
    if (!made) return std::unexpected(fmt::format("{}[{}]: {}", key, i, made.error()));
    out.push_back(std::move(*made));
  }
  return out;
}

// `made` with a failure put in the context of the component's type ("Strip: …"), except the
// failure that the type itself is unknown, which already names it.
template <typename Result>
Result in_type_context(Result made, std::string_view type, std::string_view unknown_type_error) {
  if (!made && !made.error().starts_with(unknown_type_error)) {
    return std::unexpected(fmt::format("{}: {}", type, made.error()));
  }
  return made;
}

}  // namespace corvane::tokenizer::json_fields
